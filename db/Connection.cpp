#include "db/Connection.h"

#include "db/Isc_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Engines whose processes share a database (SuperClassic) coordinate through their lock folder
// alone: two with different folders would both write the file unaware of each other. So every
// attachment to a local file holds a shared lock on one byte of a range far past any data, the
// byte chosen by its lock folder, and refuses the file while any other byte of the range is
// locked. The engine's own lock on the file is flock(2), apart from these. Open file description
// locks: they stay with this descriptor whatever else the process opens and closes.
constexpr off_t kGuardStart = off_t(1) << 62;
constexpr off_t kGuardSpan = off_t(1) << 40;

off_t guardByte() {
    const QString folder = Client::lockFolder();
    QByteArray identity = QFile::encodeName(folder);
    struct stat st;
    if (::stat(identity.constData(), &st) == 0) // the same folder by any path
        identity =
            QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    const QByteArray hash = QCryptographicHash::hash(identity, QCryptographicHash::Sha256);
    off_t offset = 0;
    for (int i = 0; i < 5; ++i)
        offset = (offset << 8) | off_t(quint8(hash[i]));
    return kGuardStart + offset;
}

bool othersLock(int fd, off_t start, off_t length) {
    if (length <= 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// The descriptor that holds the lock, or -1 when the file cannot be opened (the attach then
// says why).
int guardFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const off_t mine = guardByte();
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = mine;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        throw Error(QStringLiteral("Cannot lock the database file %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    // Taken before looking: of two that start together each sees the other, and neither opens.
    const off_t end = kGuardStart + kGuardSpan;
    if (othersLock(fd, kGuardStart, mine - kGuardStart) ||
        othersLock(fd, mine + 1, end - mine - 1)) {
        ::close(fd);
        throw Error(Error::Kind::InUse, path);
    }
    return fd;
}

} // namespace

Connection::~Connection() {
    detach();
}

Connection::Connection(Connection&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_params(std::move(other.m_params)),
      m_device(std::exchange(other.m_device, 0)), m_inode(std::exchange(other.m_inode, 0)),
      m_guard(std::exchange(other.m_guard, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        detach();
        m_handle = std::exchange(other.m_handle, 0);
        m_params = std::move(other.m_params);
        m_device = std::exchange(other.m_device, 0);
        m_inode = std::exchange(other.m_inode, 0);
        m_guard = std::exchange(other.m_guard, -1);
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
    releaseGuard();
    if (isLocal()) m_guard = guardFile(databaseName());
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    QElapsedTimer clock;
    clock.start();
    isc.attach_database(status, short(name.size()), name.constData(), &handle, short(dpb.size()),
                        dpb.constData());
    if (status[0] == 1 && status[1] != 0) releaseGuard();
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
    if (m_handle) {
        ISC_STATUS_ARRAY status;
        // Nothing useful can be done with a failed detach; the handle is given up either way.
        if (Client::isLoaded()) api().detach_database(status, &m_handle);
        m_handle = 0;
    }
    releaseGuard(); // only once the engine has let go of the file
}

void Connection::releaseGuard() noexcept {
    if (m_guard >= 0) ::close(m_guard);
    m_guard = -1;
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
    // A file made under its final name: guarded from here on as an attach guards it.
    if (!isLocal()) return;
    try {
        m_guard = guardFile(file.isEmpty() ? databaseName() : file);
    } catch (const Error&) {
        detach();
        throw;
    }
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
