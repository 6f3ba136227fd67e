#include "db/Transfer.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

namespace row = storedfile;

// The system's reason for a failed call, as "No space left on device"; strerror_r, since runs
// call it on a worker thread.
QString systemReason(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// Why a file or folder cannot be opened, short and lower-case, for a line of a run's failures.
QString openReason(int error) {
    switch (error) {
    case ENOENT:
        return QStringLiteral("no such file");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    default:
        QString reason = systemReason(error);
        if (!reason.isEmpty()) reason[0] = reason[0].toLower();
        return reason;
    }
}

const QLatin1String notRegular("not a regular file");

// What an entry of a dropped folder is to the walk.
enum class Entry { File, Folder, Skipped };

// The entry itself, not followed; a link counts only where it leads to a regular file. What
// cannot be looked at is tried as a file, so that its store says why instead of losing it.
Entry entryKind(int folder, const dirent& entry) {
    struct stat st;
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        if (::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? Entry::Skipped : Entry::File;
        type = IFTODT(st.st_mode);
    }
    switch (type) {
    case DT_REG:
        return Entry::File;
    case DT_DIR:
        return Entry::Folder;
    case DT_LNK:
        if (::fstatat(folder, entry.d_name, &st, 0) != 0)
            // Dangling or looping links lead nowhere.
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Entry::Skipped
                                                                         : Entry::File;
        return S_ISREG(st.st_mode) ? Entry::File : Entry::Skipped;
    default:
        return Entry::Skipped; // FIFOs, sockets, devices
    }
}

// Adds the files of folder and of its subfolders in name order. Listed with readdir, since
// QDir hides a folder it cannot read; such a folder is a failure and the walk goes on.
void walk(const QString& folder, QStringList& files, std::vector<StoreFailure>& failures) {
    const auto fail = [&](int error) {
        const QString name = QFileInfo(folder).fileName();
        failures.push_back({folder, Error(Error::Kind::CannotList, name.isEmpty() ? folder : name,
                                          openReason(error))});
    };
    // Not followed: a subfolder swapped for a link since it was listed leads nowhere either.
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    std::vector<std::pair<QString, Entry>> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (const Entry kind = entryKind(::dirfd(dir), *entry); kind != Entry::Skipped)
            entries.emplace_back(QFile::decodeName(entry->d_name), kind);
    }
    const int error = errno;
    ::closedir(dir);        // before going deeper: a deep tree must not use up the descriptors
    if (error) fail(error); // the entries read before still count
    // QDir::Name's order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first.compare(b.first, Qt::CaseSensitive) < 0;
    });
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const auto& [name, kind] : entries) {
        if (kind == Entry::Folder)
            walk(prefix + name, files, failures);
        else
            files << prefix + name;
    }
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
    if (progress) progress->done.store(done, std::memory_order_release);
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
    const QString name = QFileInfo(path).fileName();
    Transaction& transaction = query.transaction();
    query.insert();
    // A store that does not finish leaves no row behind, pending or posted.
    auto discard = qScopeGuard([&] { query.cancelInsert(); });
    query.setValue(column(query, row::id), 1);
    query.setValue(column(query, row::title), name);

    // Only regular files: a FIFO would block, a folder or device has no content to keep. Opened
    // without blocking and looked at again, in case it was swapped for something else since.
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::stat(encoded.constData(), &st) != 0)
        throw Error(Error::Kind::CannotOpen, name, openReason(errno));
    if (!S_ISREG(st.st_mode)) throw Error(Error::Kind::CannotOpen, name, notRegular);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error(Error::Kind::CannotOpen, name, openReason(errno));
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Error(Error::Kind::CannotOpen, name, file.errorString());
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(Error::Kind::CannotOpen, name, notRegular);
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

QStringList filesToStore(const QStringList& paths, std::vector<StoreFailure>& failures) {
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            walk(path, files, failures);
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

namespace {

// Writes the opened BLOB (none: an empty file) to path, its bytes counted in progress from
// base on.
Outcome writeOut(std::optional<BlobReader>& blob, const QString& path, std::stop_token stop,
                 Progress* progress, qint64 base, Durability durability) {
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
        report(progress, base + done);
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

// Opens the BLOB to save to path into blob; refused when path is the open database.
void openToSave(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                std::optional<BlobReader>& blob) {
    // Replacing the open database would destroy every stored file.
    if (transaction.connection().isDatabaseFile(path)) throw Error(Error::Kind::SaveDatabase, path);
    // Open the BLOB first: a database error must not touch the file.
    if (id) blob.emplace(transaction, *id);
}

// A save's failure as a line of a run names the file, not the whole path.
Error namedByFile(const Error& error, const QString& path) {
    if (error.subject() != path) return error;
    return Error(error.kind(), QFileInfo(path).fileName(), error.reason(), error.limit(),
                 error.iscCode());
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop, Progress* progress, Durability durability) {
    std::optional<BlobReader> blob;
    openToSave(transaction, id, path, blob);
    if (progress) {
        progress->total = blob ? blob->totalLength() : 0;
        progress->done = 0;
    }
    return writeOut(blob, path, stop, progress, 0, durability);
}

Outcome exportBlobs(Transaction& transaction, const std::vector<ExportItem>& items,
                    std::stop_token stop, Progress* progress, ExistingPolicy existing,
                    std::vector<StoreFailure>& failures) {
    // Each BLOB's length, from its info, for the total and for its share of it. One that
    // cannot be opened counts nothing here; its save says why.
    std::vector<qint64> lengths;
    lengths.reserve(items.size());
    qint64 total = 0;
    for (const ExportItem& item : items) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        qint64 length = 0;
        if (item.file) {
            try {
                length = BlobReader(transaction, *item.file).totalLength();
            } catch (const Error& e) {
                if (e.isConnectionLost()) throw;
            }
        }
        total += lengths.emplace_back(length);
    }
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    qint64 base = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        if (progress) progress->file = int(i);
        if (stop.stop_requested()) return Outcome::Cancelled;
        try {
            if (existing == ExistingPolicy::Replace || !exists(item.path)) {
                std::optional<BlobReader> blob;
                openToSave(transaction, item.file, item.path, blob);
                if (writeOut(blob, item.path, stop, progress, base, Durability::Synced) ==
                    Outcome::Cancelled)
                    return Outcome::Cancelled;
            }
        } catch (const Error& e) {
            // Every file after it would fail alike.
            if (e.isConnectionLost()) throw;
            failures.push_back({item.path, namedByFile(e, item.path)});
        }
        base += lengths[i];
        report(progress, base);
    }
    return Outcome::Finished;
}

} // namespace db
