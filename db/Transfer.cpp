#include "db/Transfer.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Writers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

Outcome storeFilesSideBySide(Writers& writers, const QStringList& files, std::stop_token stop,
                             Progress* progress, std::vector<StoreFailure>& failures,
                             std::vector<bool>& stored, int most) {
    std::vector<qint64> sizes;
    qint64 total = 0;
    for (const QString& path : files)
        total += sizes.emplace_back(std::max<qint64>(QFileInfo(path).size(), 0));
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    const int count = std::min({writers.count(), int(files.size()), std::max(most, 1)});
    std::vector<char> done(size_t(files.size()), 0);
    std::vector<std::optional<Error>> errors(size_t(files.size()));
    std::vector<Progress> shares(static_cast<size_t>(count));
    std::mutex mutex;
    std::condition_variable_any changed;
    int next = 0;
    int running = count;
    int attached = 0;
    std::exception_ptr fatal, unattached;
    // The user's stop, or a lost attachment's: every writer ends its file.
    std::stop_source ending;
    const std::stop_callback byUser(stop, [&] { ending.request_stop(); });
    std::vector<std::jthread> threads;
    threads.reserve(size_t(count));
    for (int w = 0; w < count; ++w) {
        threads.emplace_back([&, w] {
            const Connection::Borrow borrow(writers.connection(w));
            Progress& share = shares[size_t(w)];
            qint64 doneHere = 0;
            std::optional<qint64> limit;
            bool ready = false;
            try {
                for (;;) {
                    Query* query = nullptr;
                    try {
                        query = &writers.query(w);
                    } catch (...) {
                        if (ready) throw;
                        // One that cannot attach leaves the files to the others.
                        const std::lock_guard lock(mutex);
                        if (!unattached) unattached = std::current_exception();
                        break;
                    }
                    if (!ready) {
                        ready = true;
                        const std::lock_guard lock(mutex);
                        ++attached;
                    }
                    int i;
                    {
                        const std::lock_guard lock(mutex);
                        if (ending.stop_requested() || next >= int(files.size())) break;
                        i = next++;
                    }
                    if (progress) progress->file = i;
                    try {
                        if (!limit) limit = sizeLimit(*query);
                        if (storeOne(*query, files[i], *limit, ending.get_token(), &share,
                                     doneHere) == Outcome::Cancelled)
                            break;
                        done[size_t(i)] = 1;
                    } catch (const Error& e) {
                        if (e.isConnectionLost()) throw;
                        errors[size_t(i)] = e;
                    }
                    doneHere += sizes[size_t(i)];
                    report(&share, doneHere);
                }
                // One that stored nothing holds no transaction open.
                writers.releaseIfIdle(w);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!fatal) fatal = std::current_exception();
                ending.request_stop();
            }
            {
                const std::lock_guard lock(mutex);
                --running;
            }
            changed.notify_all();
        });
    }
    // Progress over all the writers while they run.
    const auto sum = [&] {
        qint64 bytes = 0;
        for (const Progress& share : shares)
            bytes += share.done.load(std::memory_order_acquire);
        report(progress, bytes);
    };
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; });
            sum();
        }
    }
    threads.clear();
    sum();
    if (fatal) std::rethrow_exception(fatal);
    if (attached == 0 && unattached) std::rethrow_exception(unattached);
    stored.assign(size_t(files.size()), false);
    for (size_t i = 0; i < size_t(files.size()); ++i) {
        stored[i] = done[i] != 0;
        if (errors[i]) failures.push_back({files[qsizetype(i)], *errors[i]});
    }
    return stop.stop_requested() ? Outcome::Cancelled : Outcome::Finished;
}

namespace {

// pwrite of all of data at offset, retrying short writes; false with errno set on failure.
bool writeAllAt(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t done = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        length -= done;
        offset += done;
    }
    return true;
}

// The row of a save or export changed under it: nothing of it is written.
Error rowChanged(qint64 rowId) {
    return Error(Error::Kind::RowChanged, QString::number(rowId));
}

// The ranges of one BLOB and who reads which: the save's own reader takes them in order and
// waits for the end; a lane takes what is left and stops when nothing is. ownKeeps: whether the
// save's own transaction keeps the version it read the BLOB id from (a snapshot).
class RangePlan {
public:
    RangePlan(qint64 length, qint64 rangeBytes, Progress* progress, qint64 base, bool ownKeeps)
        : m_length(length), m_range(rangeBytes),
          m_done(size_t((length + rangeBytes - 1) / rangeBytes)), m_progress(progress),
          m_base(base), m_ownKeeps(ownKeeps) {}

    qint64 rangeBytes() const { return m_range; }
    bool ownKeeps() const { return m_ownKeeps; }
    int ranges() const { return int(m_done.size()); }
    qint64 end(int range) const { return std::min(m_length, (range + 1) * m_range); }

    // The next range to read, or -1. A lane gets -1 once none is left; the save's own reader
    // waits while lanes hold some (one may come back) and gets -1 when all are read, the run
    // failed or stop was requested.
    int take(bool own, std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_over || stop.stop_requested()) return -1;
            if (!m_returned.empty()) {
                const int range = m_returned.back();
                m_returned.pop_back();
                return hold(range, own);
            }
            if (m_next < ranges()) return hold(m_next++, own);
            if (!own || m_held == 0) return -1;
            m_changed.wait(lock, stop, [&] { return m_over || !m_returned.empty() || !m_held; });
            if (!m_returned.empty() || m_over) continue;
            return -1;
        }
    }

    void finished(int range, bool own) {
        {
            const std::lock_guard lock(m_mutex);
            if (!own) --m_held;
            m_done[size_t(range)] = true;
            while (m_prefix < ranges() && m_done[size_t(m_prefix)])
                ++m_prefix;
            report(m_progress, m_base + std::min(m_length, m_prefix * m_range));
        }
        m_changed.notify_all();
    }

    // A lane could not read its range: another reader takes it.
    void giveBack(int range) {
        {
            const std::lock_guard lock(m_mutex);
            --m_held;
            m_returned.push_back(range);
        }
        m_changed.notify_all();
    }

    // Ends the run for every reader with this failure (the first one counts).
    void fail(std::exception_ptr failure, bool own) {
        {
            const std::lock_guard lock(m_mutex);
            if (!own) --m_held;
            if (!m_failure) m_failure = failure;
            m_over = true;
        }
        m_changed.notify_all();
    }

    bool isOver() const {
        const std::lock_guard lock(m_mutex);
        return m_over;
    }

    // A lane's snapshot found the row holding the BLOB and keeps that version until the save's
    // end; or it lost its snapshot (its task failed).
    void keep() {
        const std::lock_guard lock(m_mutex);
        ++m_keeping;
    }
    void letGo() {
        const std::lock_guard lock(m_mutex);
        --m_keeping;
    }
    bool kept() const {
        const std::lock_guard lock(m_mutex);
        return m_keeping > 0;
    }

    // Called by the save's reader before it lets go of the target: no lane writes into it
    // afterwards. Returns the failure, if any.
    std::exception_ptr close() {
        std::unique_lock lock(m_mutex);
        m_over = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_held == 0; });
        return m_failure;
    }

private:
    int hold(int range, bool own) {
        if (!own) ++m_held;
        return range;
    }

    const qint64 m_length;
    const qint64 m_range;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<bool> m_done;
    std::vector<int> m_returned;
    int m_next = 0;
    int m_prefix = 0;
    int m_held = 0; // ranges lanes are reading
    int m_keeping = 0;
    bool m_over = false;
    std::exception_ptr m_failure;
    Progress* m_progress;
    qint64 m_base;
    const bool m_ownKeeps;
};

// Reads range of plan from blob (at position, moved as it reads) into fd at the same offset;
// false when stopped before its end.
bool readRange(BlobReader& blob, qint64& position, RangePlan& plan, int range, int fd,
               const QString& path, char* buffer, const std::function<bool()>& stopped) {
    const qint64 from = range * plan.rangeBytes();
    const qint64 to = plan.end(range);
    if (position != from) {
        blob.seek(from);
        position = from;
    }
    while (position < to) {
        if (stopped()) return false;
        const qint64 got = blob.read(buffer, std::min(transferStep, to - position));
        if (got == 0)
            throw Error(QStringLiteral("The stored file ended before its recorded length %1")
                            .arg(plan.end(plan.ranges() - 1)));
        if (!writeAllAt(fd, buffer, got, position))
            throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
        position += got;
    }
    return true;
}

// A lookup of a row's BLOB by its ID in transaction.
std::unique_ptr<Query> makeRowLookup(Transaction& transaction) {
    auto query = std::make_unique<Query>(transaction);
    query->setSql(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                      .arg(QLatin1String(storedfile::file), QLatin1String(storedfile::table),
                           QLatin1String(storedfile::id)));
    return query;
}

// Whether the row rowId holds the BLOB id, as the lookup's transaction sees it.
bool rowHolds(Query& lookup, qint64 rowId, BlobId id) {
    lookup.setParameters({rowId});
    lookup.rerun();
    lookup.fetch(1);
    return lookup.rowCount() == 1 && lookup.blobId(0, 0) == id;
}

// A lane's lookup, kept prepared for the next task.
Query& rowLookup(Lanes::Context& lane) {
    if (!lane.query) lane.query = makeRowLookup(lane.transaction);
    return *lane.query;
}

// What a lane does for one save: finds the row's BLOB in its snapshot and, when it is the one
// being saved, keeps that version and reads ranges until none is left.
void laneReads(Lanes::Context& lane, qint64 rowId, BlobId id, RangePlan& plan, int fd,
               const QString& path, std::stop_token stop,
               const std::function<void(bool)>& afterRange) {
    const auto stopped = [&] { return stop.stop_requested() || plan.isOver(); };
    if (stopped()) return;
    // Started before the lookup: the version found stays until the save's end.
    lane.transaction.start();
    if (!rowHolds(rowLookup(lane), rowId, id)) {
        // Not committed yet, or changed since. A save's own snapshot still has its version and
        // reads on alone, and so do the others when another lane's snapshot keeps it; else a
        // read-committed one read a BLOB id that is no longer the row's.
        if (!plan.ownKeeps() && !plan.kept())
            plan.fail(std::make_exception_ptr(rowChanged(rowId)), true); // holds no range
        return;
    }
    BlobReader blob(lane.transaction, id);
    plan.keep();
    qint64 position = 0;
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    for (int range; (range = plan.take(false, stop)) >= 0;) {
        try {
            if (!readRange(blob, position, plan, range, fd, path, buffer.get(), stopped)) {
                plan.giveBack(range);
                return;
            }
        } catch (const Error& e) {
            // The target's trouble ends the save; anything else is the lane's, and the others
            // read its range.
            if (e.kind() == Error::Kind::CannotWrite) {
                plan.fail(std::current_exception(), false);
                return;
            }
            // The lane's snapshot goes with it; before the range is back, so that the save
            // does not count on it.
            plan.letGo();
            plan.giveBack(range);
            throw;
        } catch (...) {
            plan.fail(std::current_exception(), false);
            return;
        }
        plan.finished(range, false);
        if (afterRange) afterRange(false);
    }
}

// How many lanes join a save over a link with this round trip: one per 1.25 ms of it, so that
// some 30 MB/s or more are on the way, and none below side's threshold.
int lanesFor(const SideReads& side, qint64 roundTripNs) {
    if (!side.lanes) return 0;
    if (side.minRoundTripNs <= 0) return side.lanes->count();
    if (roundTripNs < side.minRoundTripNs) return 0;
    constexpr qint64 perLane = 1'250'000;
    return int(std::min<qint64>(side.lanes->count(), (roundTripNs + perLane - 1) / perLane));
}

// Writes a stream BLOB of length bytes to fd, ranges read side by side by blob (open in own)
// and lanes lanes. Every range comes from the version of the row that holds the BLOB: a lane
// reads only once its snapshot has found the row holding it, which keeps that version until
// the save's end (Lanes::endReads), and a row that no longer holds it is RowChanged. The save's
// own reader starts at once: the row that a later snapshot finds holding the BLOB held it all
// along. When no lane's snapshot kept the row, own tells at the end whether it still holds it.
Outcome readSideBySide(Transaction& own, BlobReader& blob, BlobId id, qint64 length, int lanes,
                       int fd, const QString& path, const SideReads& side, std::stop_token stop,
                       Progress* progress, qint64 base) {
    qint64 rangeBytes = side.rangeBytes;
    if (rangeBytes <= 0)
        rangeBytes = std::clamp<qint64>(length / (4 * (lanes + 1)), 256 << 10, 4 << 20);
    // Whole segments, so that no read is split in two.
    rangeBytes = std::max<qint64>(1, rangeBytes / transferStep) * transferStep;
    // Shared with the lanes' tasks: one still attaching or looking up the row when the save is
    // over finds the plan over later, and the save does not wait for it.
    const auto plan =
        std::make_shared<RangePlan>(length, rangeBytes, progress, base, own.keepsVersions());
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    // Whatever ends this function, no lane writes into the target afterwards.
    std::exception_ptr failure;
    auto closing = qScopeGuard([&] { failure = plan->close(); });
    lanes = std::min(lanes, plan->ranges() - 1);
    const qint64 row = side.rowId;
    for (int i = 0; i < lanes; ++i)
        // A lane still busy with an earlier save (attaching, say) sits this one out.
        side.lanes->tryStart(
            i, [row, id, plan, fd, path, stop, after = side.afterRange](Lanes::Context& lane) {
                laneReads(lane, row, id, *plan, fd, path, stop, after);
            });
    const auto stopped = [&] { return stop.stop_requested() || plan->isOver(); };
    qint64 position = 0;
    try {
        for (int range; (range = plan->take(true, stop)) >= 0;) {
            if (!readRange(blob, position, *plan, range, fd, path, buffer.get(), stopped)) break;
            plan->finished(range, true);
            if (side.afterRange) side.afterRange(true);
        }
    } catch (...) {
        plan->fail(std::current_exception(), true);
    }
    closing.dismiss();
    failure = plan->close();
    if (failure) std::rethrow_exception(failure);
    if (stop.stop_requested()) return Outcome::Cancelled;
    // Read committed, still there now: there all along. A snapshot: there since it began.
    if (!plan->kept() && !rowHolds(*makeRowLookup(own), row, id)) throw rowChanged(row);
    return Outcome::Finished;
}

// Where a save's bytes go: a file open for writing at handle() that becomes the target only on
// commit(). Destroyed before that, it is dropped and the old file stays as it was.
class Target {
public:
    virtual ~Target() = default;
    virtual int handle() const = 0;
    // Throws CannotWrite.
    virtual void commit() = 0;
};

// The file at a path the user named, links followed as QSaveFile follows them. Synced: written
// beside the target and renamed over it once complete. Scratch: written in place and removed
// unless complete.
class PathTarget final : public Target {
public:
    PathTarget(const QString& path, Durability durability) : m_path(path) {
        if (durability == Durability::Synced)
            m_file = std::make_unique<QSaveFile>(path);
        else
            m_file = std::make_unique<QFile>(path);
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(Error::Kind::CannotCreate, path);
    }
    ~PathTarget() override {
        if (m_committed) return;
        if (auto* save = qobject_cast<QSaveFile*>(m_file.get()))
            save->cancelWriting();
        else
            static_cast<QFile*>(m_file.get())->remove();
    }
    PathTarget(const PathTarget&) = delete;
    PathTarget& operator=(const PathTarget&) = delete;

    // Written past Qt's buffer so that a failure keeps the system's reason.
    int handle() const override { return m_file->handle(); }

    void commit() override {
        errno = 0;
        if (auto* save = qobject_cast<QSaveFile*>(m_file.get())) {
            if (!save->commit())
                throw Error(Error::Kind::CannotWrite, m_path,
                            errno ? systemReason(errno) : save->errorString());
        } else {
            m_file->close();
            if (m_file->error() != QFileDevice::NoError)
                throw Error(Error::Kind::CannotWrite, m_path, m_file->errorString());
        }
        m_committed = true;
    }

private:
    QString m_path;
    std::unique_ptr<QFileDevice> m_file;
    bool m_committed = false;
};

// A file of an export, made in its folder and nowhere else. The bytes go to a temporary of its
// own in the folder and, synced, are renamed over the file's name: rename replaces a link
// there itself, dangling or not, never its target. Skip: a name that appeared meanwhile is
// kept, the new file dropped.
class FolderTarget final : public Target {
public:
    FolderTarget(const QString& path, ExistingPolicy existing)
        : m_path(path), m_existing(existing) {
        const QByteArray encoded = QFile::encodeName(path);
        const qsizetype slash = encoded.lastIndexOf('/');
        m_name = encoded.mid(slash + 1);
        if (m_name.isEmpty() || m_name == "." || m_name == "..")
            throw Error(Error::Kind::CannotCreate, path);
        // The folder is the user's choice: a link to it is followed, once.
        const QByteArray folder = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : encoded.left(slash);
        m_folder = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder < 0) throw Error(Error::Kind::CannotCreate, path, systemReason(errno));
        try {
            create();
        } catch (...) {
            ::close(m_folder);
            throw;
        }
    }
    ~FolderTarget() override {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_temp.isEmpty()) ::unlinkat(m_folder, m_temp.constData(), 0);
        ::close(m_folder);
    }
    FolderTarget(const FolderTarget&) = delete;
    FolderTarget& operator=(const FolderTarget&) = delete;

    int handle() const override { return m_fd; }

    void commit() override {
        // As QSaveFile syncs; a file system that cannot sync is no failure.
        if (::fdatasync(m_fd) != 0 && errno != EINVAL) fail(Error::Kind::CannotWrite, errno);
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && errno != EINTR) fail(Error::Kind::CannotWrite, errno);
        const char* temp = m_temp.constData();
        const char* name = m_name.constData();
        if (m_existing == ExistingPolicy::Skip) {
            if (::renameat2(m_folder, temp, m_folder, name, RENAME_NOREPLACE) == 0) {
                m_temp.clear();
                return;
            }
            // What appeared meanwhile stays; the temporary goes with the destructor.
            if (errno == EEXIST) return;
            if (errno != EINVAL && errno != ENOSYS) fail(Error::Kind::CannotWrite, errno);
            // A file system without it: a hard link takes only a free name, and without hard
            // links the name is looked at once more.
            if (::linkat(m_folder, temp, m_folder, name, 0) == 0 || errno == EEXIST) return;
            struct stat st;
            if (::fstatat(m_folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
        }
        if (::renameat(m_folder, temp, m_folder, name) != 0) fail(Error::Kind::CannotWrite, errno);
        m_temp.clear();
    }

private:
    // The temporary, O_EXCL under a fresh name: nothing planted in the folder is opened.
    void create() {
        struct stat st;
        mode_t mode = 0666;
        std::optional<mode_t> keep;
        if (::fstatat(m_folder, m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) fail(Error::Kind::CannotCreate, EISDIR);
            // As QSaveFile does: a file replaced keeps its permissions, and until they are set
            // no one else may open the new one.
            if (S_ISREG(st.st_mode)) {
                keep = st.st_mode & 0777;
                mode = 0600;
            }
        }
        for (int attempt = 0;; ++attempt) {
            const QByteArray temp =
                ".blobinserts-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                ".part";
            m_fd = ::openat(m_folder, temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (m_fd >= 0) {
                m_temp = temp;
                break;
            }
            if (errno != EEXIST || attempt == 99) fail(Error::Kind::CannotCreate, errno);
        }
        // Should it fail, the file stays its owner's alone.
        if (keep) ::fchmod(m_fd, *keep);
    }

    [[noreturn]] void fail(Error::Kind kind, int error) const {
        throw Error(kind, m_path, systemReason(error));
    }

    QString m_path;
    ExistingPolicy m_existing;
    QByteArray m_name, m_temp;
    int m_folder = -1;
    int m_fd = -1;
};

// Writes the BLOB opened in transaction (none: an empty file) to target, its bytes counted in
// progress from base on; side by side on the lanes where side allows it. path names the target
// in errors. roundTripNs: how long the info call took, for how many lanes join. beforeCommit,
// when given, runs once every byte is there and may still throw: the target is left as it was.
Outcome writeOut(Transaction& transaction, std::optional<BlobReader>& blob,
                 std::optional<BlobId> id, const BlobReader::Info& info, qint64 roundTripNs,
                 Target& target, const QString& path, std::stop_token stop, Progress* progress,
                 qint64 base, const SideReads& side,
                 const std::function<void()>& beforeCommit = {}) {
    const int fd = target.handle();
    const int lanes = lanesFor(side, roundTripNs);
    if (blob && lanes > 0 && info.stream && info.length > transferStep &&
        info.length <= BlobReader::maxSeek) {
        if (readSideBySide(transaction, *blob, *id, info.length, lanes, fd, path, side, stop,
                           progress, base) == Outcome::Cancelled)
            return Outcome::Cancelled;
    } else {
        const auto buffer = std::make_unique<char[]>(size_t(transferStep));
        qint64 done = 0;
        while (blob && !blob->atEnd()) {
            if (stop.stop_requested()) return Outcome::Cancelled;
            const qint64 got = blob->read(buffer.get(), transferStep);
            if (!writeAll(fd, buffer.get(), got))
                throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
            done += got;
            report(progress, base + done);
            if (side.afterRange) side.afterRange(true);
        }
        // On a server another desktop may delete the row meanwhile, and a read-committed
        // transaction keeps no version: still there now, there all along.
        if (blob && side.lanes && side.rowId > 0 && !transaction.keepsVersions() &&
            !stop.stop_requested() && !rowHolds(*makeRowLookup(transaction), side.rowId, *id))
            throw rowChanged(side.rowId);
    }
    if (stop.stop_requested()) return Outcome::Cancelled;
    if (beforeCommit) beforeCommit();
    target.commit();
    return Outcome::Finished;
}

// A BLOB's info and how long asking for it took: the client asks the server, so the time is the
// link's round trip, which tells how many lanes join a save.
struct TimedInfo {
    BlobReader::Info info;
    qint64 roundTripNs = 0;
};

TimedInfo timedInfo(const BlobReader& blob) {
    QElapsedTimer clock;
    clock.start();
    TimedInfo timed;
    timed.info = blob.info();
    timed.roundTripNs = clock.nsecsElapsed();
    return timed;
}

// Opens the BLOB to save to path into blob; refused when path is the open database. An
// export replaces a link in its folder instead of following it: there only the name counts.
// Whether the engine's error e, reading row rowId's BLOB id on a server in a read-committed
// transaction, came of the row being deleted or changed meanwhile by another desktop: nothing
// keeps the old version's pages then, and they may be freed and reused under the reader.
bool goneUnder(const Error& e, Transaction& transaction, qint64 rowId, std::optional<BlobId> id,
               const SideReads& side) {
    if (e.kind() != Error::Kind::Database || e.isConnectionLost() || !id || !side.lanes ||
        rowId <= 0 || transaction.keepsVersions())
        return false;
    try {
        return !rowHolds(*makeRowLookup(transaction), rowId, *id);
    } catch (const Error&) {
        return false;
    }
}

void openToSave(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                std::optional<BlobReader>& blob, bool followsLink = true) {
    // Replacing the open database would destroy every stored file.
    if (transaction.connection().isDatabaseFile(path)) {
        struct stat st;
        if (followsLink || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
            !S_ISLNK(st.st_mode))
            throw Error(Error::Kind::SaveDatabase, path);
    }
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

// Files of an export up to this size are read whole, several at once: one is at most a few
// ranges, too few to read it side by side.
constexpr qint64 kWholeBytes = 1 << 20;

// The small files of an export, read whole and several at once: the export's own transaction
// and each lane take the next one. A lane gives back the files whose row it does not see as
// the export's transaction does (not committed, changed since), and those it could not read;
// the export's own reader takes them. Where the export's transaction keeps nothing (read
// committed), a file whose row a lane's snapshot finds changed is RowChanged instead. Shared
// with the lanes' tasks, as RangePlan is.
class WholePlan {
public:
    // at: each file's index in the whole export, for progress.
    WholePlan(std::vector<ExportItem> items, std::vector<qint64> lengths, std::vector<size_t> at,
              ExistingPolicy existing, Progress* progress, qint64 base, bool ownKeeps)
        : m_items(std::move(items)), m_lengths(std::move(lengths)), m_at(std::move(at)),
          m_existing(existing), m_ownKeeps(ownKeeps), m_failures(m_items.size()),
          m_progress(progress), m_done(base) {
        for (size_t i = 0; i < m_items.size(); ++i)
            m_queue.push_back(int(i));
    }

    const ExportItem& item(int i) const { return m_items[size_t(i)]; }
    ExistingPolicy existing() const { return m_existing; }
    bool ownKeeps() const { return m_ownKeeps; }
    bool isOver() const {
        const std::lock_guard lock(m_mutex);
        return m_over;
    }
    qint64 done() const {
        const std::lock_guard lock(m_mutex);
        return m_done;
    }

    // The next file, or -1: for a lane once none is left, for the own reader once every file is
    // done, the plan is over or stop was requested.
    int take(bool own, std::stop_token stop) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_over || stop.stop_requested()) return -1;
            if (own && !m_givenBack.empty()) {
                const int i = m_givenBack.back();
                m_givenBack.pop_back();
                return under(i);
            }
            if (!m_queue.empty()) {
                const int i = m_queue.front();
                m_queue.pop_front();
                if (!own) ++m_held;
                return under(i);
            }
            if (!own || m_held == 0) return -1;
            m_changed.wait(lock, stop, [&] { return m_over || !m_givenBack.empty() || !m_held; });
        }
    }

    // File i is saved (or skipped), or failed as failure says.
    void finished(int i, bool own, std::optional<Error> failure = {}) {
        {
            const std::lock_guard lock(m_mutex);
            if (!own) --m_held;
            m_failures[size_t(i)] = std::move(failure);
            m_done += m_lengths[size_t(i)];
            report(m_progress, m_done);
        }
        m_changed.notify_all();
    }

    void giveBack(int i) {
        {
            const std::lock_guard lock(m_mutex);
            --m_held;
            m_givenBack.push_back(i);
        }
        m_changed.notify_all();
    }

    // Ends the plan for every reader; waits until no lane holds a file. The failures by file.
    std::vector<std::optional<Error>> close() {
        std::unique_lock lock(m_mutex);
        m_over = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_held == 0; });
        return m_failures;
    }

private:
    int under(int i) {
        if (m_progress) m_progress->file = int(m_at[size_t(i)]);
        return i;
    }

    const std::vector<ExportItem> m_items;
    const std::vector<qint64> m_lengths;
    const std::vector<size_t> m_at;
    const ExistingPolicy m_existing;
    const bool m_ownKeeps;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<int> m_queue;
    std::vector<int> m_givenBack;
    std::vector<std::optional<Error>> m_failures;
    int m_held = 0;
    bool m_over = false;
    Progress* m_progress;
    qint64 m_done;
};

// Saves file i of plan from transaction (the export's, or a lane's): skipped when it exists
// and the plan says so. False when stopped. check, when given: whether the row still holds
// the BLOB once it is read, as transaction sees it.
bool saveWhole(Transaction& transaction, const WholePlan& plan, int i, std::stop_token stop,
               Query* check = nullptr) {
    const ExportItem& item = plan.item(i);
    if (plan.existing() == ExistingPolicy::Skip && exists(item.path)) return true;
    std::optional<BlobReader> blob;
    openToSave(transaction, item.file, item.path, blob, false);
    const BlobReader::Info info = blob ? blob->info() : BlobReader::Info{};
    const auto confirm = [&] {
        if (check && item.file && !rowHolds(*check, item.id, *item.file)) throw rowChanged(item.id);
    };
    FolderTarget target(item.path, plan.existing());
    return writeOut(transaction, blob, item.file, info, 0, target, item.path, stop, nullptr, 0, {},
                    confirm) == Outcome::Finished;
}

// A failure of the target (it cannot be made or written) is the file's; any other is the
// reader's, and another reader tries the file.
bool isTargetFailure(const Error& e) {
    return e.kind() == Error::Kind::CannotCreate || e.kind() == Error::Kind::CannotWrite ||
           e.kind() == Error::Kind::SaveDatabase;
}

// The lengths of the files whole marks, asked by their rows' IDs, many in one query, as the
// export's transaction sees them. One whose row holds another BLOB by now, or none, or all when
// the query fails, is asked its own info and read as before (whole cleared); false when stopped.
bool lengthsOf(Transaction& transaction, const std::vector<ExportItem>& items,
               std::vector<char>& whole, std::vector<TimedInfo>& infos, std::stop_token stop) {
    constexpr int kBatch = 64;
    std::vector<size_t> asked;
    for (size_t i = 0; i < items.size(); ++i)
        if (whole[i]) asked.push_back(i);
    std::vector<char> known(items.size(), 0);
    try {
        Query query(transaction);
        // Always as many marks, so that the statement is prepared once.
        QStringList marks;
        for (int k = 0; k < kBatch; ++k)
            marks << QStringLiteral("?");
        query.setSql(QStringLiteral("SELECT %1, %2, OCTET_LENGTH(%2) FROM %3 WHERE %1 IN (%4)")
                         .arg(QLatin1String(storedfile::id), QLatin1String(storedfile::file),
                              QLatin1String(storedfile::table), marks.join(QLatin1String(", "))));
        for (size_t from = 0; from < asked.size(); from += kBatch) {
            if (stop.stop_requested()) return false;
            std::vector<QVariant> ids;
            for (size_t k = 0; k < size_t(kBatch); ++k)
                ids.emplace_back(items[asked[std::min(from + k, asked.size() - 1)]].id);
            query.setParameters(std::move(ids));
            query.rerun();
            query.fetchAll();
            QHash<qint64, std::pair<std::optional<BlobId>, qint64>> rows;
            for (int r = 0; r < query.rowCount(); ++r)
                rows.insert(query.value(r, 0).toLongLong(),
                            {query.blobId(r, 1), query.value(r, 2).toLongLong()});
            for (size_t k = from; k < std::min(from + kBatch, asked.size()); ++k) {
                const ExportItem& item = items[asked[k]];
                const auto it = rows.constFind(item.id);
                if (it == rows.constEnd() || it->first != item.file) continue;
                infos[asked[k]].info.length = it->second;
                known[asked[k]] = 1;
            }
        }
        query.close();
    } catch (const Error& e) {
        if (e.isConnectionLost()) throw;
    }
    for (size_t i : asked) {
        if (known[i]) continue;
        if (stop.stop_requested()) return false;
        whole[i] = 0;
        try {
            infos[i] = timedInfo(BlobReader(transaction, *items[i].file));
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
        }
    }
    return true;
}

// What a lane does for an export: saves the files it finds committed as the export sees them.
void laneSavesWhole(Lanes::Context& lane, WholePlan& plan, std::stop_token stop) {
    // A lane that comes late starts no snapshot: it would stay open until the next save's end.
    if (plan.isOver()) return;
    Query& row = rowLookup(lane);
    // Attached before it holds a file, which the others would wait for meanwhile; the snapshot
    // keeps what it finds until the export's end.
    lane.transaction.start();
    for (int i; (i = plan.take(false, stop)) >= 0;) {
        const ExportItem& item = plan.item(i);
        try {
            if (!item.file || !rowHolds(row, item.id, *item.file)) {
                if (plan.ownKeeps())
                    plan.giveBack(i);
                else
                    plan.finished(i, false, rowChanged(item.id));
                continue;
            }
            if (!saveWhole(lane.transaction, plan, i, stop)) {
                plan.giveBack(i);
                return;
            }
            plan.finished(i, false);
        } catch (const Error& e) {
            if (isTargetFailure(e)) {
                plan.finished(i, false, namedByFile(e, item.path));
                continue;
            }
            plan.giveBack(i);
            throw;
        } catch (...) {
            plan.giveBack(i);
            throw;
        }
    }
}

} // namespace

Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop, Progress* progress, Durability durability,
                 const SideReads& side) {
    // The lanes' snapshots last as long as the save.
    const auto endReads = qScopeGuard([&] {
        if (side.lanes) side.lanes->endReads();
    });
    try {
        std::optional<BlobReader> blob;
        openToSave(transaction, id, path, blob);
        // Asked before the file is made: a database error must not touch it.
        const TimedInfo timed = blob ? timedInfo(*blob) : TimedInfo{};
        if (progress) {
            progress->total = timed.info.length;
            progress->done = 0;
        }
        PathTarget target(path, durability);
        return writeOut(transaction, blob, id, timed.info, timed.roundTripNs, target, path, stop,
                        progress, 0, side);
    } catch (const Error& e) {
        if (goneUnder(e, transaction, side.rowId, id, side)) throw rowChanged(side.rowId);
        throw;
    }
}

Outcome exportBlobs(Transaction& transaction, const std::vector<ExportItem>& items,
                    std::stop_token stop, Progress* progress, ExistingPolicy existing,
                    std::vector<StoreFailure>& failures, const SideReads& side,
                    const std::function<Transaction&(const ExportItem&)>& transactionOf) {
    const auto holder = [&](const ExportItem& item) -> Transaction& {
        return transactionOf ? transactionOf(item) : transaction;
    };
    // The lanes' snapshots last as long as the export.
    const auto endReads = qScopeGuard([&] {
        if (side.lanes) side.lanes->endReads();
    });
    // Each BLOB's info, asked once: its length for the total and for its share of it, its type
    // and round trip for the save's side reads. One that cannot be opened counts nothing here;
    // its save says why. Once lanes join (a slow link), the small files are read whole,
    // several at once, and their lengths come from one query for many.
    std::vector<TimedInfo> infos(items.size());
    std::vector<char> whole(items.size(), 0);
    int lanes = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        if (stop.stop_requested()) return Outcome::Cancelled;
        if (!item.file) continue;
        if (lanes > 0 && &holder(item) == &transaction) {
            whole[i] = 1; // its length is asked below, with others
            continue;
        }
        try {
            infos[i] = timedInfo(BlobReader(holder(item), *item.file));
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
        }
        if (lanes == 0 && i + 1 < items.size()) lanes = lanesFor(side, infos[i].roundTripNs);
    }
    if (lanes > 0 && !lengthsOf(transaction, items, whole, infos, stop)) return Outcome::Cancelled;
    // Those whose length the query gave: their type and round trip are asked as they are saved.
    const std::vector<char> fromQuery = whole;
    qint64 total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        total += infos[i].info.length;
        if (whole[i] && infos[i].info.length > kWholeBytes) whole[i] = 0;
    }
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    std::vector<std::optional<Error>> wholeFailures(items.size());
    qint64 base = 0;
    if (std::count(whole.begin(), whole.end(), 1) > 1) {
        std::vector<ExportItem> small;
        std::vector<qint64> lengths;
        std::vector<size_t> at;
        for (size_t i = 0; i < items.size(); ++i) {
            if (!whole[i]) continue;
            small.push_back(items[i]);
            lengths.push_back(infos[i].info.length);
            at.push_back(i);
        }
        const auto plan = std::make_shared<WholePlan>(small, std::move(lengths), at, existing,
                                                      progress, base, transaction.keepsVersions());
        // The export's transaction keeps nothing: each file it reads is checked at its end.
        const std::unique_ptr<Query> check =
            transaction.keepsVersions() ? nullptr : makeRowLookup(transaction);
        std::optional<std::vector<std::optional<Error>>> ended;
        auto closing = qScopeGuard([&] { ended = plan->close(); });
        const int joining = std::min(lanes, int(small.size()) - 1);
        for (int k = 0; k < joining; ++k)
            side.lanes->tryStart(
                k, [plan, stop](Lanes::Context& lane) { laneSavesWhole(lane, *plan, stop); });
        for (int k; (k = plan->take(true, stop)) >= 0;) {
            try {
                if (!saveWhole(transaction, *plan, k, stop, check.get())) break;
                plan->finished(k, true);
            } catch (const Error& e) {
                // Every file after it would fail alike.
                if (e.isConnectionLost()) throw;
                plan->finished(k, true, namedByFile(e, plan->item(k).path));
            }
        }
        closing.dismiss();
        const auto ends = plan->close();
        base = plan->done();
        if (stop.stop_requested()) return Outcome::Cancelled;
        for (size_t k = 0; k < at.size(); ++k)
            wholeFailures[at[k]] = ends[k];
    } else {
        std::fill(whole.begin(), whole.end(), 0);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        if (whole[i]) {
            if (wholeFailures[i]) failures.push_back({item.path, *wholeFailures[i]});
            continue;
        }
        if (progress) progress->file = int(i);
        if (stop.stop_requested()) return Outcome::Cancelled;
        // As the total counted it.
        const qint64 counted = infos[i].info.length;
        try {
            if (existing == ExistingPolicy::Replace || !exists(item.path)) {
                std::optional<BlobReader> blob;
                openToSave(holder(item), item.file, item.path, blob, false);
                // Its length came from the query: its type and round trip from the BLOB.
                if (blob && fromQuery[i]) infos[i] = timedInfo(*blob);
                SideReads itemSide = side;
                itemSide.rowId = item.id;
                FolderTarget target(item.path, existing);
                if (writeOut(holder(item), blob, item.file, infos[i].info, infos[i].roundTripNs,
                             target, item.path, stop, progress, base,
                             itemSide) == Outcome::Cancelled)
                    return Outcome::Cancelled;
            }
        } catch (const Error& e) {
            // Every file after it would fail alike.
            if (e.isConnectionLost()) throw;
            failures.push_back({item.path, goneUnder(e, holder(item), item.id, item.file, side)
                                               ? rowChanged(item.id)
                                               : namedByFile(e, item.path)});
        }
        base += counted;
        report(progress, base);
    }
    return Outcome::Finished;
}

} // namespace db
