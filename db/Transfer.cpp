#include "db/Transfer.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>

namespace db {

namespace {

namespace row = storedfile;

// The system's reason for a failed call, as "No space left on device".
QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of data to fd, retrying short writes; false with errno set on failure.
bool writeAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, data, size_t(length));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        length -= done;
    }
    return true;
}

void report(Progress* progress, qint64 done) {
    if (progress) progress->done.store(done, std::memory_order_relaxed);
}

int column(const Query& query, const char* name) {
    const int index = query.columnIndex(QLatin1String(name));
    if (index < 0) throw Error(QStringLiteral("Column %1 is missing").arg(QLatin1String(name)));
    return index;
}

// The most bytes a stored file may have in the query's database.
qint64 sizeLimit(Query& query) {
    return BlobWriter::maxLength(query.transaction().connection().pageSize());
}

// Stores one file of at most limit bytes, adding its bytes to progress from base on.
Outcome storeOne(Query& query, const QString& path, qint64 limit, std::stop_token stop,
                 Progress* progress, qint64 base) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    Transaction& transaction = query.transaction();
    query.insert();
    // A store that does not finish leaves no row behind, pending or posted.
    auto discard = qScopeGuard([&] { query.cancelInsert(); });
    query.setValue(column(query, row::id), 1);
    query.setValue(column(query, row::title), name);

    // Only regular files: a FIFO would block, a folder or device has no content to keep.
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw Error(Error::Kind::CannotOpen, name);
    if (transaction.connection().isDatabaseFile(path))
        throw Error(Error::Kind::StoreDatabase, name);
    const qint64 size = file.size();
    if (size > limit) throw Error(Error::Kind::TooLarge, name, {}, limit);

    BlobWriter blob(transaction);
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    for (;;) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        const qint64 got = file.read(buffer.get(), transferStep);
        if (got < 0) throw Error(Error::Kind::CannotRead, name, file.errorString());
        if (got == 0) break;
        blob.write(buffer.get(), got);
        report(progress, base + blob.written());
        if (blob.written() > size) break;
    }
    if (stop.stop_requested()) return Outcome::Cancelled;
    if (blob.written() != size) throw Error(Error::Kind::Changed, name);
    if (const auto id = blob.close())
        query.setValue(column(query, row::file), QVariant::fromValue(*id));
    query.post();
    discard.dismiss();
    return Outcome::Finished;
}

} // namespace

Outcome storeFile(Query& query, const QString& path, std::stop_token stop, Progress* progress) {
    if (progress) {
        progress->total = QFileInfo(path).size();
        progress->done = 0;
        progress->file = 0;
    }
    return storeOne(query, path, sizeLimit(query), stop, progress, 0);
}

QStringList filesToStore(const QStringList& paths) {
    QStringList files;
    std::function<void(const QString&)> walk = [&](const QString& folder) {
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink() && !entry.isFile()) continue;
            if (entry.isDir())
                walk(entry.filePath());
            else if (entry.isFile())
                files << entry.filePath();
        }
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            walk(path);
        else
            files << path; // whatever it is, the store says why it cannot keep it
    }
    return files;
}

Outcome storeFiles(Query& query, const QStringList& files, std::stop_token stop, Progress* progress,
                   std::vector<StoreFailure>& failures) {
    // Each file's size is taken once, for the total and for its share of it.
    std::vector<qint64> sizes;
    qint64 total = 0;
    for (const QString& path : files)
        total += sizes.emplace_back(std::max<qint64>(QFileInfo(path).size(), 0));
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    // Asked of the database once for the run (until it answers), not once a file.
    std::optional<qint64> limit;
    qint64 base = 0;
    for (int i = 0; i < files.size(); ++i) {
        if (progress) progress->file = i;
        try {
            if (!limit) limit = sizeLimit(query);
            if (storeOne(query, files[i], *limit, stop, progress, base) == Outcome::Cancelled)
                return Outcome::Cancelled;
        } catch (const Error& e) {
            failures.push_back({files[i], e});
        }
        base += sizes[size_t(i)];
        report(progress, base);
    }
    return Outcome::Finished;
}

Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop, Progress* progress, Durability durability) {
    // Replacing the open database would destroy every stored file.
    if (transaction.connection().isDatabaseFile(path)) throw Error(Error::Kind::SaveDatabase, path);
    // Open the BLOB first: a database error must not touch the file.
    std::optional<BlobReader> blob;
    if (id) blob.emplace(transaction, *id);
    if (progress) {
        progress->total = blob ? blob->totalLength() : 0;
        progress->done = 0;
    }

    // Synced: written beside the target and renamed over it once complete. Scratch: written in
    // place and removed unless complete.
    std::unique_ptr<QFileDevice> file;
    if (durability == Durability::Synced)
        file = std::make_unique<QSaveFile>(path);
    else
        file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Error(Error::Kind::CannotCreate, path);
    auto drop = qScopeGuard([&] {
        if (auto* save = qobject_cast<QSaveFile*>(file.get()))
            save->cancelWriting();
        else
            static_cast<QFile*>(file.get())->remove();
    });
    // Written past Qt's buffer so that a failure keeps the system's reason.
    const int fd = file->handle();
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    qint64 done = 0;
    while (blob && !blob->atEnd()) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        const qint64 got = blob->read(buffer.get(), transferStep);
        if (!writeAll(fd, buffer.get(), got))
            throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
        done += got;
        report(progress, done);
    }
    if (stop.stop_requested()) return Outcome::Cancelled;
    errno = 0;
    if (auto* save = qobject_cast<QSaveFile*>(file.get())) {
        if (!save->commit())
            throw Error(Error::Kind::CannotWrite, path,
                        errno ? systemReason(errno) : save->errorString());
    } else {
        file->close();
        if (file->error() != QFileDevice::NoError)
            throw Error(Error::Kind::CannotWrite, path, file->errorString());
    }
    drop.dismiss();
    return Outcome::Finished;
}

} // namespace db
