#include "db/Store.h"

#include "db/AudioInfo.h"
#include "db/Blob.h"
#include "db/Checksum_p.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/InfoRows.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"
#include "db/Writers.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace db {

namespace {

namespace row = storedfile;

const QLatin1String notRegular("not a regular file");

int column(const Query& query, const char* name) {
    const int index = query.columnIndex(QLatin1String(name));
    if (index < 0) throw Error(QStringLiteral("Column %1 is missing").arg(QLatin1String(name)));
    return index;
}

// The most bytes a stored file may have in the query's database.
qint64 sizeLimit(Query& query) {
    return BlobWriter::maxLength(query.transaction().connection().pageSize());
}

// With notes, the info a store records: the checksum is fed from the read buffer as it goes.
struct Recording {
    StoreNotes* notes = nullptr;
    std::unique_ptr<info::Recorder> recorder;
    Recording(StoreNotes* n, Transaction& transaction) : notes(n) {
        if (notes) recorder = std::make_unique<info::Recorder>(transaction);
    }
};

// The info row of the row just posted as id, in its transaction, and the note of another row
// with the same bytes.
void record(Recording& recording, qint64 id, const QString& path, const QString& title, qint64 size,
            Sha256Feed& hash) {
    info::Facts facts;
    facts.size = size;
    facts.sha256 = hash.hex();
    facts.storedAt = QDateTime::currentDateTimeUtc();
    // Headers and tags only: the bytes are in the page cache from the read just done.
    facts.audio = readAudioInfo(path);
    recording.recorder->insert(id, title, facts);
    if (const auto first = recording.recorder->storedAs(facts.sha256, id)) {
        const std::lock_guard lock(recording.notes->mutex);
        recording.notes->alreadyStored.emplace_back(path, *first);
    }
}

// Stores one file of at most limit bytes, adding its bytes to progress from base on.
Outcome storeOne(Query& query, const QString& path, qint64 limit, std::stop_token stop,
                 Progress* progress, qint64 base, const std::function<void()>& between = {},
                 Recording* recording = nullptr) {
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
    std::optional<Sha256Feed> hash;
    if (recording && recording->recorder) hash.emplace();
    for (;;) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        const qint64 got = file.read(buffer.get(), transferStep);
        if (got < 0) throw Error(Error::Kind::CannotRead, name, file.errorString());
        if (got == 0) break;
        blob.write(buffer.get(), got);
        if (hash) hash->add(buffer.get(), got);
        report(progress, base + blob.written());
        if (onStoreWritten) onStoreWritten(blob.written());
        if (between) between();
        if (blob.written() > size) break;
    }
    if (stop.stop_requested()) return Outcome::Cancelled;
    if (blob.written() != size) throw Error(Error::Kind::Changed, name);
    if (const auto id = blob.close())
        query.setValue(column(query, row::file), QVariant::fromValue(*id));
    if (!hash) {
        query.post();
        discard.dismiss();
        return Outcome::Finished;
    }
    const QString title = query.pendingValue(column(query, row::title)).toString();
    const qint64 id = query.postReturning(column(query, row::id));
    discard.dismiss();
    try {
        record(*recording, id, path, title, size, *hash);
    } catch (const Error& e) {
        // The file is stored; the backfill reads what its row lacks later.
        if (e.isConnectionLost()) throw;
    }
    return Outcome::Finished;
}

// Each file's size, taken once for the run's total (progress starts there) and for its share
// of it.
std::vector<qint64> startRun(const QStringList& files, Progress* progress) {
    std::vector<qint64> sizes;
    qint64 total = 0;
    for (const QString& path : files)
        total += sizes.emplace_back(std::max<qint64>(QFileInfo(path).size(), 0));
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    return sizes;
}

} // namespace

std::function<void(qint64)> onStoreWritten;

Outcome storeFile(Query& query, const QString& path, std::stop_token stop, Progress* progress,
                  const std::function<void()>& between, StoreNotes* notes) {
    if (progress) {
        progress->total = QFileInfo(path).size();
        progress->done = 0;
        progress->file = 0;
    }
    Recording recording(notes, query.transaction());
    return storeOne(query, path, sizeLimit(query), stop, progress, 0, between, &recording);
}

Outcome storeFiles(Query& query, const QStringList& files, std::stop_token stop, Progress* progress,
                   std::vector<StoreFailure>& failures, const std::function<void()>& between,
                   StoreNotes* notes) {
    const std::vector<qint64> sizes = startRun(files, progress);
    Recording recording(notes, query.transaction());
    // Asked of the database once for the run (until it answers), not once a file.
    std::optional<qint64> limit;
    qint64 base = 0;
    for (int i = 0; i < files.size(); ++i) {
        if (progress) progress->file = i;
        try {
            if (!limit) limit = sizeLimit(query);
            if (storeOne(query, files[i], *limit, stop, progress, base, between, &recording) ==
                Outcome::Cancelled)
                return Outcome::Cancelled;
        } catch (const Error& e) {
            // The transaction went with the attachment, and the files before with it: the rest
            // would fail one by one, or be stored afresh without them.
            if (e.isConnectionLost()) throw;
            failures.push_back({files[i], e});
        }
        base += sizes[size_t(i)];
        report(progress, base);
    }
    return Outcome::Finished;
}

Outcome storeFilesSideBySide(Writers& writers, const QStringList& files, std::stop_token stop,
                             Progress* progress, std::vector<StoreFailure>& failures,
                             std::vector<bool>& stored, int most, StoreNotes* notes) {
    const std::vector<qint64> sizes = startRun(files, progress);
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
            std::optional<Recording> recording;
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
                        if (!recording) recording.emplace(notes, query->transaction());
                        if (storeOne(*query, files[i], *limit, ending.get_token(), &share, doneHere,
                                     {}, &*recording) == Outcome::Cancelled)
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
    // Also when the run failed: the caller tells what a lost attachment took.
    stored.assign(size_t(files.size()), false);
    for (size_t i = 0; i < size_t(files.size()); ++i) {
        stored[i] = done[i] != 0;
        if (errors[i]) failures.push_back({files[qsizetype(i)], *errors[i]});
    }
    if (fatal) std::rethrow_exception(fatal);
    if (attached == 0 && unattached) std::rethrow_exception(unattached);
    return stop.stop_requested() ? Outcome::Cancelled : Outcome::Finished;
}

} // namespace db
