#include "db/PartStore.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"
#include "db/Writers.h"
#include "db/Writers_p.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <ibase.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace db {

std::function<void(int, qint64)> onPartWritten;
std::function<void()> onPartsStored;

namespace parts {

namespace {

bool present(Connection& connection) {
    Transaction reading(connection, Transaction::Mode::ReadCommittedReadOnly);
    Query query(reading);
    query.setSql(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"));
    query.setParameters({QString::fromLatin1(table)});
    query.open();
    query.fetch(1);
    const bool there = query.value(0, 0).toLongLong() > 0;
    query.close();
    return there;
}

// Whether this login may stage parts in the table another made: asked of the engine by
// statements that touch no row, before any byte goes into a part.
bool mayStage(Connection& connection) {
    Transaction asking(connection);
    try {
        Query reading(asking);
        reading.setSql(QStringLiteral("SELECT COUNT(*) FROM TEST_PARTS WHERE 1 = 0"));
        reading.open();
        reading.fetch(1);
        reading.close();
        asking.executeImmediate(
            QStringLiteral("INSERT INTO TEST_PARTS (RUN_ID, PART_NO, OWNER) SELECT 0, 0, 0 FROM "
                           "RDB$DATABASE WHERE 1 = 0"));
        asking.executeImmediate(QStringLiteral("DELETE FROM TEST_PARTS WHERE 1 = 0"));
    } catch (const Error& error) {
        asking.rollback();
        if (isNoRight(error)) return false;
        throw;
    }
    asking.rollback();
    return true;
}

} // namespace

bool isNoRight(const Error& error) {
    for (const long code : error.codes())
        if (code == isc_no_priv || code == isc_dyn_no_priv || code == isc_read_only_database)
            return true;
    return false;
}

bool ensure(Connection& connection) {
    if (present(connection)) return mayStage(connection);
    Transaction making(connection);
    try {
        making.executeImmediate(QStringLiteral(
            "CREATE TABLE TEST_PARTS (RUN_ID BIGINT NOT NULL, PART_NO INTEGER NOT NULL, "
            "OWNER BIGINT NOT NULL, OWNER_USER VARCHAR(63) DEFAULT CURRENT_USER NOT NULL, "
            "DATA BLOB SUB_TYPE 0, PRIMARY KEY (RUN_ID, PART_NO))"));
        making.commit();
    } catch (const Error& error) {
        making.rollback();
        if (isNoRight(error)) return false;
        // Another program may have made it meanwhile.
        if (present(connection)) return mayStage(connection);
        throw;
    }
    // No grant: the parts are the bytes of files being stored, and the table stays its maker's
    // (and the administrator's), whoever may read TEST.
    return true;
}

void removeOrphans(Connection& connection) {
    if (!present(connection)) return;
    Transaction removing(connection);
    // Only the login's own: another's attachments are not all in its view of MON$ATTACHMENTS.
    removing.executeImmediate(
        QStringLiteral("DELETE FROM TEST_PARTS P WHERE P.OWNER_USER = CURRENT_USER AND NOT EXISTS "
                       "(SELECT 1 FROM MON$ATTACHMENTS A WHERE A.MON$ATTACHMENT_ID = P.OWNER)"));
    removing.commit();
}

int countFor(qint64 size, qint64 roundTripNs, qint64 minBytes, qint64 minRoundTripNs) {
    if (size < minBytes || minBytes <= 0 || roundTripNs < minRoundTripNs) return 0;
    const int writers = Writers::countFor(Writers::defaultCount, roundTripNs, minRoundTripNs);
    if (writers < 2) return 0;
    // A part is worth an attachment's setup only when it carries a good many segments.
    return int(std::min<qint64>(size / (minBytes / 4), writers));
}

} // namespace parts

namespace {

namespace row = storedfile;

const QLatin1String notRegular("not a regular file");

int column(const Query& query, const char* name) {
    const int index = query.columnIndex(QLatin1String(name));
    if (index < 0) throw Error(QStringLiteral("Column %1 is missing").arg(QLatin1String(name)));
    return index;
}

// The file, open for reading at any offset from several threads.
struct Source {
    int fd = -1;
    qint64 size = 0;
    ~Source() {
        if (fd >= 0) ::close(fd);
    }
};

void openSource(Source& source, const QString& path, const QString& name, Connection& connection,
                qint64 limit) {
    // As a store of one handle: only regular files, opened without blocking and looked at
    // again, in case it was swapped for something else since.
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::stat(encoded.constData(), &st) != 0)
        throw Error(Error::Kind::CannotOpen, name, openReason(errno));
    if (!S_ISREG(st.st_mode)) throw Error(Error::Kind::CannotOpen, name, notRegular);
    source.fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source.fd < 0) throw Error(Error::Kind::CannotOpen, name, openReason(errno));
    if (::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(Error::Kind::CannotOpen, name, notRegular);
    if (connection.isDatabaseFile(path)) throw Error(Error::Kind::StoreDatabase, name);
    source.size = st.st_size;
    if (source.size > limit) throw Error(Error::Kind::TooLarge, name, {}, limit);
}

// Writes bytes [from, to) of the file as part number part of run, committed in a transaction of
// its own on connection; the stored BLOB's id, which any transaction may read.
BlobId storePart(Connection& connection, const Source& source, const QString& name, qint64 run,
                 qint64 owner, int part, qint64 from, qint64 to, std::stop_token stop,
                 Progress& share) {
    Transaction transaction(connection);
    BlobWriter blob(transaction);
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    for (qint64 at = from; at < to;) {
        if (stop.stop_requested()) return {};
        const ssize_t got =
            ::pread(source.fd, buffer.get(), size_t(std::min(transferStep, to - at)), off_t(at));
        if (got < 0) throw Error(Error::Kind::CannotRead, name, openReason(errno));
        if (got == 0) throw Error(Error::Kind::Changed, name);
        blob.write(buffer.get(), got);
        at += got;
        report(&share, at - from);
        if (onPartWritten) onPartWritten(part, at - from);
    }
    const std::optional<BlobId> written = blob.close();
    if (!written) throw Error(Error::Kind::Changed, name);
    {
        Query insert(transaction);
        insert.setSql(QStringLiteral(
            "INSERT INTO TEST_PARTS (RUN_ID, PART_NO, OWNER, DATA) VALUES (?, ?, ?, ?)"));
        insert.setParameters({run, part, owner, QVariant::fromValue(*written)});
        insert.open();
        insert.close();
    }
    // The row's BLOB has an id of its own once stored, and that one outlives this transaction.
    Query stored(transaction);
    stored.setSql(QStringLiteral("SELECT DATA FROM TEST_PARTS WHERE RUN_ID = ? AND PART_NO = ?"));
    stored.setParameters({run, part});
    stored.open();
    stored.fetch(1);
    const std::optional<BlobId> id = stored.rowCount() ? stored.blobId(0, 0) : std::nullopt;
    stored.close();
    if (!id) throw Error(QStringLiteral("A stored part is missing"));
    transaction.commit();
    return *id;
}

// Removes the run's parts in a transaction of its own; what it cannot remove now is removed
// by a later open, once this attachment is gone.
void removeRun(Connection& connection, qint64 run) noexcept {
    // Not over a new attachment behind the session's back.
    if (!connection.isConnected()) return;
    try {
        Transaction removing(connection);
        Query remove(removing);
        remove.setSql(QStringLiteral("DELETE FROM TEST_PARTS WHERE RUN_ID = ?"));
        remove.setParameters({run});
        remove.open();
        remove.close();
        removing.commit();
    } catch (const std::exception&) {
    }
}

// One statement that joins the parts' BLOBs, in order, into a new one of the transaction.
QString joinSql(int parts) {
    QString sql = QStringLiteral("SELECT LIST(B, '') FROM (");
    for (int k = 0; k < parts; ++k) {
        if (k) sql += QStringLiteral(" UNION ALL ");
        sql += QStringLiteral("SELECT %1 AS K, CAST(? AS BLOB SUB_TYPE 0) AS B FROM RDB$DATABASE")
                   .arg(k);
    }
    sql += QStringLiteral(" ORDER BY 1)");
    return sql;
}

} // namespace

Outcome storeFileInParts(Query& query, Writers& writers, int parts, const QString& path,
                         std::stop_token stop, Progress* progress,
                         const std::function<void()>& between) {
    const QString name = QFileInfo(path).fileName();
    Transaction& transaction = query.transaction();
    Connection& connection = transaction.connection();
    if (progress) {
        progress->total = std::max<qint64>(QFileInfo(path).size(), 0);
        progress->done = 0;
        progress->file = 0;
    }
    Source source;
    openSource(source, path, name, connection, BlobWriter::maxLength(connection.pageSize()));
    // The window's attachment owns the parts: once it is gone, nobody joins them.
    const qint64 owner =
        scalar(transaction, QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
    const qint64 run = qint64(QRandomGenerator::system()->generate64() >> 1);
    auto cleanup = qScopeGuard([&] { removeRun(connection, run); });

    // Whole segments per part, the last taking what is left.
    const qint64 segments = (source.size + transferStep - 1) / transferStep;
    parts = int(std::min<qint64>({qint64(std::max(parts, 1)), qint64(writers.count()), segments}));
    const qint64 perPartSegments = parts ? (segments + parts - 1) / parts : 0;
    const qint64 perPart = perPartSegments * transferStep;
    // Whole segments a part can leave the last ones nothing: they are not made.
    if (parts) parts = int((segments + perPartSegments - 1) / perPartSegments);
    std::vector<BlobId> ids(static_cast<size_t>(parts));
    std::vector<Progress> shares(static_cast<size_t>(parts));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(parts));
    std::mutex mutex;
    std::condition_variable_any changed;
    int running = parts;
    std::stop_source ending;
    const std::stop_callback byUser(stop, [&] { ending.request_stop(); });
    {
        std::vector<std::jthread> threads;
        threads.reserve(size_t(parts));
        for (int k = 0; k < parts; ++k) {
            threads.emplace_back([&, k] {
                const Connection::Borrow borrow(writers.connection(k));
                const qint64 from = std::min(source.size, k * perPart);
                const qint64 to = std::min(source.size, from + perPart);
                try {
                    ids[size_t(k)] = storePart(writers.connection(k), source, name, run, owner, k,
                                               from, to, ending.get_token(), shares[size_t(k)]);
                } catch (...) {
                    failures[size_t(k)] = std::current_exception();
                    ending.request_stop();
                }
                {
                    const std::lock_guard lock(mutex);
                    --running;
                }
                changed.notify_all();
            });
        }
        const auto sum = [&] {
            qint64 bytes = 0;
            for (const Progress& share : shares)
                bytes += share.done.load(std::memory_order_acquire);
            report(progress, bytes);
        };
        std::unique_lock lock(mutex);
        while (running > 0) {
            changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; });
            sum();
            if (between) {
                lock.unlock();
                between();
                lock.lock();
            }
        }
        lock.unlock();
        threads.clear();
        sum();
    }
    for (const std::exception_ptr& failure : failures) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const Error& e) {
            // The file's own reasons are the file's, whichever attachment read it.
            if (e.kind() == Error::Kind::CannotRead || e.kind() == Error::Kind::Changed) throw;
            throw PartsFailed(e);
        }
    }
    if (stop.stop_requested()) return Outcome::Cancelled;
    struct stat st;
    if (::fstat(source.fd, &st) != 0 || st.st_size != source.size)
        throw Error(Error::Kind::Changed, name);
    if (onPartsStored) onPartsStored();

    query.insert();
    auto discard = qScopeGuard([&] { query.cancelInsert(); });
    query.setValue(column(query, row::id), 1);
    query.setValue(column(query, row::title), name);
    if (source.size > 0) {
        // The engine reads the parts where they lie and writes the joined BLOB in this
        // transaction: no byte goes back over the link.
        Query join(transaction);
        join.setSql(joinSql(parts));
        std::vector<QVariant> parameters;
        for (const BlobId& id : ids)
            parameters.emplace_back(QVariant::fromValue(id));
        join.setParameters(std::move(parameters));
        join.open();
        join.fetch(1);
        const std::optional<BlobId> joined = join.rowCount() ? join.blobId(0, 0) : std::nullopt;
        join.close();
        if (!joined) throw Error(QStringLiteral("The parts could not be joined"));
        query.setValue(column(query, row::file), QVariant::fromValue(*joined));
    }
    query.post();
    discard.dismiss();
    // The row holds a copy: the parts go now, whatever becomes of the row.
    return Outcome::Finished;
}

Outcome storeFileByParts(Query& query, Writers& writers, int parts, const QString& path,
                         std::optional<bool>& allowed, std::stop_token stop, Progress* progress,
                         const std::function<void()>& between) {
    if (parts > 0 && !allowed) allowed = parts::ensure(query.transaction().connection());
    if (parts > 0 && *allowed) {
        try {
            return storeFileInParts(query, writers, parts, path, stop, progress, between);
        } catch (const PartsFailed& e) {
            if (parts::isNoRight(e)) allowed = false;
        }
    }
    return storeFile(query, path, stop, progress, between);
}

} // namespace db
