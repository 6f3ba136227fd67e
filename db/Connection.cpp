#include "db/Connection.h"

#include "db/Isc_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace db {

namespace {

void addDpbString(QByteArray& dpb, char tag, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    if (bytes.size() > 255) throw Error(QStringLiteral("Connection parameter too long"));
    dpb.append(tag);
    dpb.append(char(bytes.size()));
    dpb.append(bytes);
}

} // namespace

Connection::~Connection() {
    detach();
}

Connection::Connection(Connection&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_params(std::move(other.m_params)),
      m_device(std::exchange(other.m_device, 0)), m_inode(std::exchange(other.m_inode, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        detach();
        m_handle = std::exchange(other.m_handle, 0);
        m_params = std::move(other.m_params);
        m_device = std::exchange(other.m_device, 0);
        m_inode = std::exchange(other.m_inode, 0);
    }
    return *this;
}

namespace {
bool fileId(const QString& path, quint64& device, quint64& inode) {
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}
} // namespace

void Connection::rememberFile(const QString& file) {
    if (!isLocal() || !fileId(file.isEmpty() ? databaseName() : file, m_device, m_inode))
        m_device = m_inode = 0;
}

bool Connection::isDatabaseFile(const QString& path) const {
    quint64 device, inode;
    return m_handle && m_inode && fileId(path, device, inode) && device == m_device &&
           inode == m_inode;
}

QString Connection::param(const QString& name) const {
    const QString prefix = name + QLatin1Char('=');
    for (const QString& line : m_params)
        if (line.startsWith(prefix, Qt::CaseInsensitive)) return line.mid(prefix.size());
    return {};
}

void Connection::setParam(const QString& name, const QString& value) {
    const QString prefix = name + QLatin1Char('=');
    for (QString& line : m_params)
        if (line.startsWith(prefix, Qt::CaseInsensitive)) {
            line = prefix + value;
            return;
        }
    m_params << prefix + value;
}

bool Connection::isLocal() const {
    const QString protocol = param(QStringLiteral("PROTOCOL")).trimmed().toUpper();
    return protocol != QLatin1String("NETBEUI") && protocol != QLatin1String("TCP/IP") &&
           protocol != QLatin1String("NOVELL");
}

QString Connection::databaseName() const {
    const QString path = param(QStringLiteral("PATH"));
    if (isLocal()) return path;
    return param(QStringLiteral("SERVER")) + QLatin1Char(':') + path;
}

QString Connection::serverAddress() const {
    if (isLocal()) return {};
    const QString server = param(QStringLiteral("SERVER"));
    const qsizetype slash = server.indexOf(QLatin1Char('/'));
    if (slash < 0) return server + QLatin1String(":3050");
    return server.left(slash) + QLatin1Char(':') + server.mid(slash + 1);
}

void Connection::checkThread() const {
    if (!isOwnedByThisThread())
        throw Error(QStringLiteral("The database connection is busy on another thread"));
}

void Connection::connect() {
    checkThread();
    if (beforeConnect) beforeConnect(*this);
    if (isConnected()) return;
    const Api& isc = api();
    QByteArray dpb(1, char(isc_dpb_version1));
    addDpbString(dpb, isc_dpb_user_name, param(QStringLiteral("USER NAME")));
    addDpbString(dpb, isc_dpb_password, param(QStringLiteral("PASSWORD")));
    bool timed = false;
    const int timeout = param(QStringLiteral("CONNECT TIMEOUT")).trimmed().toInt(&timed);
    timed = timed && timeout > 0 && !isLocal();
    if (timed) {
        // Bounds the wait for the server's first answer; the TCP handshake itself is the
        // system's (about two minutes when nothing at all answers it).
        dpb.append(char(isc_dpb_connect_timeout));
        dpb.append(char(4));
        const ISC_LONG seconds = timeout;
        for (int shift = 0; shift < 32; shift += 8)
            dpb.append(char((seconds >> shift) & 0xff));
    }
    const QByteArray name = databaseName().toUtf8();
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    QElapsedTimer clock;
    clock.start();
    isc.attach_database(status, short(name.size()), name.constData(), &handle, short(dpb.size()),
                        dpb.constData());
    // When the timeout runs out the client reports a rejection, as a server that refuses the
    // protocol does at once: only the time taken tells the two apart.
    if (timed && status[0] == 1 && status[1] == isc_connect_reject &&
        clock.elapsed() >= qint64(timeout) * 900)
        throw Error(Error::Kind::Unreachable, serverAddress(), {}, timeout, status[1]);
    check(status);
    m_handle = handle;
    rememberFile();
}

void Connection::disconnect() {
    if (m_handle) checkThread();
    detach();
}

void Connection::detach() noexcept {
    m_device = m_inode = 0;
    if (!m_handle) return;
    ISC_STATUS_ARRAY status;
    // Nothing useful can be done with a failed detach; the handle is given up either way.
    if (Client::isLoaded()) api().detach_database(status, &m_handle);
    m_handle = 0;
}

void Connection::createDatabase(const QString& statement, const QString& file) {
    checkThread();
    if (isConnected()) throw Error(QStringLiteral("The connection is already attached"));
    const QByteArray sql = statement.toUtf8();
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    isc_tr_handle transaction = 0;
    api().dsql_execute_immediate(status, &handle, &transaction, 0, sql.constData(), SQL_DIALECT_V6,
                                 nullptr);
    // The statement holds the password, and a server message may quote the statement.
    if (status[0] == 1 && status[1] != 0)
        throw statusError(status, param(QStringLiteral("PASSWORD")));
    m_handle = handle;
    rememberFile(file);
}

int Connection::pageSize() const {
    checkThread();
    const Api& isc = api();
    const char items[] = {isc_info_page_size, isc_info_end};
    char buffer[32];
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = m_handle;
    isc.database_info(status, &handle, sizeof items, items, sizeof buffer, buffer);
    check(status);
    return int(infoValue(buffer, isc_info_page_size));
}

std::optional<qint64> otherProcessHolding(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty()) return std::nullopt;
    const qint64 self = QCoreApplication::applicationPid();
    std::optional<qint64> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == self) continue;
        // Another user's process lists nothing: its descriptors are not ours to read.
        const QDir fds(proc.filePath(entry + QStringLiteral("/fd")));
        const QStringList links = fds.entryList(QDir::Files | QDir::System);
        const bool holds = std::any_of(links.begin(), links.end(), [&](const QString& fd) {
            return QFileInfo(fds.filePath(fd)).symLinkTarget() == target;
        });
        if (!holds) continue;
        if (found) return std::nullopt;
        found = pid;
    }
    return found;
}

} // namespace db
