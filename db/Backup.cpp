#include "db/Backup.h"

#include "db/Connection.h"
#include "db/Isc_p.h"
#include "db/Query.h"
#include "db/Service.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

// The most a service query answers or takes at once: its lengths are 16-bit.
constexpr int kChunk = 65535;
// How long a query waits for the service's output before it returns to look for a stop.
constexpr quint32 kWaitSeconds = 1;

// Where the database is, as the service manager names it.
struct Place {
    QString server; // "host/port"; empty for the embedded engine
    QString path;   // the database file, on the server when there is one
    QString user, password;
    bool local() const { return server.isEmpty(); }
};

Place placeOf(const QStringList& params) {
    Connection connection;
    connection.setParams(params);
    Place place;
    if (!connection.isLocal()) place.server = connection.param(QStringLiteral("SERVER"));
    place.path = connection.param(QStringLiteral("PATH"));
    // The embedded service runs in this process, but a relative path would name the engine's
    // idea of the current folder.
    if (place.local()) place.path = QFileInfo(place.path).absoluteFilePath();
    place.user = connection.param(QStringLiteral("USER NAME"));
    place.password = connection.param(QStringLiteral("PASSWORD"));
    return place;
}

void addString(QByteArray& spb, char tag, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    if (bytes.size() > 0xFFFF) throw Error(QStringLiteral("Service parameter too long"));
    spb.append(tag);
    spb.append(char(bytes.size() & 0xFF));
    spb.append(char(bytes.size() >> 8));
    spb.append(bytes);
}

void addNumber(QByteArray& spb, char tag, quint32 value) {
    spb.append(tag);
    for (int shift = 0; shift < 32; shift += 8)
        spb.append(char((value >> shift) & 0xFF));
}

quint32 littleEndian(const char* p, int length) {
    quint32 value = 0;
    for (int i = length - 1; i >= 0; --i)
        value = (value << 8) | quint8(p[i]);
    return value;
}

// What one query of a streaming service answered.
struct Answer {
    QByteArray output;      // the backup's bytes, or the service's lines
    bool more = false;      // the service runs on: not ready yet, or more than fitted
    qint64 inputWanted = 0; // bytes the service asks for next
};

Answer parse(const QByteArray& raw) {
    Answer answer;
    const char* p = raw.constData();
    const char* const end = p + raw.size();
    while (p < end && *p != char(isc_info_end)) {
        switch (*p++) {
        case isc_info_svc_to_eof:
        case isc_info_svc_line: {
            if (end - p < 2) throw Error(QStringLiteral("The service's answer was cut short"));
            const int length = int(littleEndian(p, 2));
            p += 2;
            if (end - p < length) throw Error(QStringLiteral("The service's answer was cut short"));
            answer.output.append(p, length);
            p += length;
            break;
        }
        case isc_info_svc_stdin:
            if (end - p < 4) throw Error(QStringLiteral("The service's answer was cut short"));
            answer.inputWanted = littleEndian(p, 4);
            p += 4;
            break;
        case isc_info_truncated:
        case isc_info_data_not_ready:
        case isc_info_svc_timeout:
            answer.more = true;
            break;
        default:
            throw Error(QStringLiteral("The service gave an answer this program does not know"));
        }
    }
    return answer;
}

// The engine's words for "only the owner or an administrator may".
bool isNoRight(const Error& e) {
    if (e.kind() != Error::Kind::Database) return false;
    for (long code : e.codes())
        if (code == isc_adm_task_denied || code == isc_no_priv) return true;
    return false;
}

// A fresh temporary beside the target, made with O_EXCL so that nothing planted there is
// written through; renamed over the target once complete and synced, else removed.
class PartFile {
public:
    explicit PartFile(const QString& target) : m_target(target) {
        const QFileInfo info(target);
        if (info.isDir()) throw Error(Error::Kind::CannotCreate, target, systemReason(EISDIR));
        for (int attempt = 0;; ++attempt) {
            m_path = info.absolutePath() + QStringLiteral("/.blobinserts-") +
                     QString::number(QRandomGenerator::global()->generate64(), 16) +
                     QStringLiteral(".fbk.part");
            m_fd = ::open(QFile::encodeName(m_path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd >= 0) break;
            if (errno != EEXIST || attempt == 99) fail(Error::Kind::CannotCreate, errno);
        }
    }
    ~PartFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_path.isEmpty()) ::unlink(QFile::encodeName(m_path).constData());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const QString& path() const { return m_path; }
    // What is written so far, by this or by whoever writes the file by its name.
    qint64 size() const {
        struct stat st;
        return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : 0;
    }

    void write(const QByteArray& bytes) {
        if (!writeAll(m_fd, bytes.constData(), bytes.size())) fail(Error::Kind::CannotWrite, errno);
    }

    void sync() {
        if (::fsync(m_fd) != 0 && errno != EINVAL) fail(Error::Kind::CannotWrite, errno);
        // A backup is for keeping: readable by those who may read the folder, as a save is.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(m_fd, 0666 & ~mask);
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && errno != EINTR) fail(Error::Kind::CannotWrite, errno);
    }

    void commit() {
        if (::rename(QFile::encodeName(m_path).constData(),
                     QFile::encodeName(m_target).constData()) != 0)
            fail(Error::Kind::CannotWrite, errno);
        m_path.clear();
    }

private:
    [[noreturn]] void fail(Error::Kind kind, int error) const {
        if (error == ENOSPC || error == EDQUOT) throw Error(Error::Kind::NoSpace, m_target);
        throw Error(kind, m_target, systemReason(error));
    }

    QString m_target, m_path;
    int m_fd = -1;
};

// The database's size on disk, for a backup's progress; 0 when it cannot be told. A stored file
// of 2 GiB or more is refused first: Firebird 3's backup writes such a row with its file left
// out, and the restore of it succeeds with an empty file, so no check would find the loss.
qint64 databaseBytes(const QStringList& params) {
    Connection connection;
    connection.setParams(params);
    connection.connect();
    Transaction looking(connection, Transaction::Mode::ReadCommittedReadOnly);
    {
        Query big(looking);
        big.setSql(QStringLiteral("SELECT FIRST 1 %1 FROM %2 WHERE OCTET_LENGTH(%3) >= 2147483648")
                       .arg(QLatin1String(storedfile::title), QLatin1String(storedfile::table),
                            QLatin1String(storedfile::file)));
        try {
            big.open();
        } catch (const Error& e) {
            // Not this program's database, or not this login's to read: the backup says so.
            if (e.isConnectionLost()) throw;
        }
        if (big.isOpen()) {
            big.fetch(1);
            if (big.rowCount() > 0)
                throw Error(Error::Kind::TooBigToBackUp, big.value(0, 0).toString());
            big.close();
        }
    }
    Query size(looking);
    size.setSql(QStringLiteral("SELECT MON$PAGES * MON$PAGE_SIZE FROM MON$DATABASE"));
    size.open();
    size.fetch(1);
    const qint64 bytes = size.rowCount() > 0 ? size.value(0, 0).toLongLong() : 0;
    size.close();
    looking.commit();
    return bytes;
}

Service attachService(const Place& place) {
    Service service;
    service.attach(place.server, place.user, place.password);
    return service;
}

QByteArray loginDpb(const Place& place) {
    QByteArray dpb(1, char(isc_dpb_version1));
    for (const auto& [tag, value] : {std::pair{char(isc_dpb_user_name), place.user},
                                     std::pair{char(isc_dpb_password), place.password}}) {
        const QByteArray bytes = value.toUtf8().left(255);
        dpb.append(tag);
        dpb.append(char(bytes.size()));
        dpb.append(bytes);
    }
    return dpb;
}

// Attaches to the database at path on the place's engine; 0 when that fails.
isc_db_handle attachTo(const Place& place, const QString& path) {
    const QByteArray name =
        (place.local() ? path : place.server + QLatin1Char(':') + path).toUtf8();
    const QByteArray dpb = loginDpb(place);
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    api().attach_database(status, short(name.size()), name.constData(), &handle, short(dpb.size()),
                          dpb.constData());
    return status[0] == 1 && status[1] != 0 ? 0 : handle;
}

// Whether a database answers at path: a server's file is known only by an attach.
bool databaseAt(const Place& place, const QString& path) {
    if (place.local()) {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    }
    isc_db_handle handle = attachTo(place, path);
    if (!handle) return false;
    ISC_STATUS_ARRAY status;
    api().detach_database(status, &handle);
    return true;
}

// Drops a database that a restore of this program's made (a scratch, or one cancelled or
// failed); quiet on failure. A local file goes even while the engine still writes it.
void dropDatabase(const Place& place, const QString& path) noexcept {
    try {
        if (isc_db_handle handle = attachTo(place, path)) {
            ISC_STATUS_ARRAY status;
            api().drop_database(status, &handle);
            if (status[0] == 1 && status[1] != 0) api().detach_database(status, &handle);
        }
    } catch (...) {
    }
    if (place.local()) ::unlink(QFile::encodeName(path).constData());
}

// Streams the backup at backupPath into a restore that makes newDatabase; progress counts the
// bytes sent from base on. Leaves no new database when it does not finish, and never touches
// one that was there: the restore refuses it, and this drops none after that refusal.
Outcome restoreFrom(const Place& place, const QString& backupPath, const QString& newDatabase,
                    Progress* progress, qint64 base, std::stop_token stop, const QString& shownAs) {
    const int fd = ::open(QFile::encodeName(backupPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(Error::Kind::CannotOpen, backupPath, openReason(errno));
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    Service service = attachService(place);
    QByteArray spb(1, char(isc_action_svc_restore));
    addString(spb, isc_spb_bkp_file, QStringLiteral("stdin"));
    addString(spb, isc_spb_dbname, newDatabase);
    addNumber(spb, isc_spb_options, isc_spb_res_create);
    service.start(spb, shownAs);
    bool finished = false, refused = false;
    const auto cleanUp = qScopeGuard([&] {
        if (finished) return;
        service.detach();
        if (!refused) dropDatabase(place, newDatabase);
    });
    static const char items[] = {isc_info_svc_stdin, isc_info_svc_line};
    const QByteArray asked(items, sizeof items);
    qint64 wanted = 0, sent = 0;
    bool input = true;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        QByteArray send;
        if (wanted > 0) {
            // Three bytes of the item's head and the end mark around the data.
            const qint64 room = std::min<qint64>(wanted, kChunk - 4);
            ssize_t got;
            do
                got = ::read(fd, chunk.data(), size_t(room));
            while (got < 0 && errno == EINTR);
            if (got < 0) throw Error(Error::Kind::CannotRead, backupPath, systemReason(errno));
            // An empty line is the end of the input.
            send.append(char(isc_info_svc_line));
            send.append(char(got & 0xFF));
            send.append(char(got >> 8));
            send.append(chunk.constData(), got);
            send.append(char(isc_info_end));
            sent += got;
            if (got == 0) input = false;
            report(progress, base + sent);
        }
        Answer answer;
        try {
            answer = parse(service.query(send, asked, kChunk));
        } catch (const Error& e) {
            refused =
                e.kind() == Error::Kind::Database && e.codes().contains(long(isc_gbak_db_exists));
            throw;
        }
        wanted = input ? answer.inputWanted : 0;
        if (answer.output.isEmpty() && !answer.more && answer.inputWanted == 0) break;
    }
    finished = true;
    return Outcome::Finished;
}

} // namespace

Outcome backup(const QStringList& params, const QString& targetPath, Progress* progress,
               std::stop_token stop, bool verify) {
    const Place place = placeOf(params);
    // The connect says what a login or the server lacks before any file is made.
    const qint64 expected = databaseBytes(params);
    if (progress) {
        progress->done = 0;
        progress->total = verify ? 2 * expected : expected;
    }
    PartFile part(targetPath);
    qint64 written = 0;
    try {
        Service service = attachService(place);
        QByteArray spb(1, char(isc_action_svc_backup));
        addString(spb, isc_spb_dbname, place.path);
        // The embedded engine writes the temporary itself, as gbak would: handing every byte
        // through the service's output costs a third of the rate. A server's comes here.
        addString(spb, isc_spb_bkp_file, place.local() ? part.path() : QStringLiteral("stdout"));
        service.start(spb, targetPath);
        // The engine's own file gives no output to wait for: the query wakes each second to
        // look at the file and for a stop. A server's answers come as its output does; a wait
        // there made the backup slower (bench_backup, also on 127.0.0.1).
        QByteArray wait;
        if (place.local()) addNumber(wait, isc_info_svc_timeout, kWaitSeconds);
        static const char items[] = {isc_info_svc_to_eof};
        const QByteArray asked(items, sizeof items);
        const auto grew = [&](qint64 now) {
            written = now;
            if (progress) {
                const qint64 total = verify ? 2 * expected : expected;
                if (written > total) progress->total = verify ? 2 * written : written;
            }
            report(progress, written);
        };
        for (;;) {
            if (stop.stop_requested()) return Outcome::Cancelled;
            const Answer answer = parse(service.query(wait, asked, kChunk));
            if (place.local()) {
                grew(part.size());
            } else {
                part.write(answer.output);
                grew(written + answer.output.size());
            }
            if (answer.output.isEmpty() && !answer.more) break;
        }
        if (place.local()) grew(part.size());
    } catch (const Error& e) {
        if (isNoRight(e)) throw Error(Error::Kind::NoBackupRight, place.path, {}, 0, e.iscCode());
        throw;
    }
    part.sync();
    // The real size is known now: the bar is full once the bytes are checked (or written).
    if (progress) progress->total = verify ? 2 * written : written;
    if (verify) {
        // Beside the target on this computer, beside the database on a server: where a
        // database may be made.
        const QString scratch =
            (place.local() ? QFileInfo(targetPath).absolutePath() + QStringLiteral("/.blobinserts-")
                           : place.path + QStringLiteral(".verify-")) +
            QString::number(QRandomGenerator::global()->generate64(), 16) + QStringLiteral(".fdb");
        try {
            const Outcome checked =
                restoreFrom(place, part.path(), scratch, progress, written, stop,
                            QFileInfo(place.local() ? targetPath : place.path).absolutePath());
            dropDatabase(place, scratch);
            if (checked == Outcome::Cancelled) return Outcome::Cancelled;
        } catch (const Error& e) {
            dropDatabase(place, scratch);
            if (e.kind() == Error::Kind::NoSpace) throw;
            throw Error(Error::Kind::BadBackup, targetPath, e.text());
        }
    }
    part.commit();
    return Outcome::Finished;
}

Outcome restore(const QString& backupPath, const QString& newDatabase, const QStringList& params,
                Progress* progress, std::stop_token stop) {
    const Place place = placeOf(params);
    const QString target = place.local() ? QFileInfo(newDatabase).absoluteFilePath() : newDatabase;
    // Looked at first, so that a cancel before the restore itself looked drops nothing of it.
    if (databaseAt(place, target)) throw Error(Error::Kind::DatabaseExists, newDatabase);
    if (progress) {
        progress->done = 0;
        progress->total = QFileInfo(backupPath).size();
    }
    try {
        return restoreFrom(place, backupPath, target, progress, 0, stop, newDatabase);
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::Database && e.codes().contains(long(isc_gbak_db_exists)))
            throw Error(Error::Kind::DatabaseExists, newDatabase, {}, 0, e.iscCode());
        throw;
    }
}

} // namespace db
