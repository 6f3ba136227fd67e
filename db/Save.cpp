/*
 * Saves one BLOB to a file path. saveBlob first refuses the open database's own file and opens the
 * BLOB before the file is made, then takes the BLOB's info call's elapsed time as the link's round
 * trip. writeOut uses that round trip to choose between readSideBySide with lanes, then hashing
 * from the file, and a plain sequential copy. It then checks the checksum, runs beforeCommit and
 * commits the target. On a database error, goneUnder decides whether it really means the row
 * changed under a read-committed save.
 */
#include "db/Save.h"

#include "db/Checksum_p.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/RangedRead_p.h"
#include "db/RowLookup_p.h"
#include "db/SaveTargets_p.h"
#include "db/Save_p.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

// Reads the first length bytes back from the target with pread, so the hash sees them in file
// order whatever order the ranges were written in; EINTR retries, while an error or an early end
// (0 bytes) throws CannotWrite.
void hashWritten(int fd, qint64 length, const QString& path, Sha256Feed& hash) {
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    for (qint64 at = 0; at < length;) {
        const ssize_t got =
            ::pread(fd, buffer.get(), size_t(std::min(transferStep, length - at)), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
        hash.add(buffer.get(), got);
        at += got;
    }
}

} // namespace

Outcome writeOut(Transaction& transaction, std::optional<BlobReader>& blob,
                 std::optional<BlobId> id, const BlobReader::Info& info, qint64 roundTripNs,
                 Target& target, const QString& path, std::stop_token stop, Progress* progress,
                 qint64 base, const SideReads& side, const std::function<void()>& beforeCommit,
                 const Checksum& sum) {
    const int fd = target.handle();
    std::optional<Sha256Feed> hash;
    if (sum.wanted()) hash.emplace();
    const int lanes = lanesFor(side, roundTripNs);
    // Side-by-side reads need an open BLOB, at least one lane, more than one segment (the first
    // range is one segment) and a length a handle can seek to; a BLOB of exactly transferStep
    // bytes is copied sequentially.
    if (blob && lanes > 0 && info.length > transferStep && info.length <= BlobReader::maxSeek) {
        if (readSideBySide(transaction, *blob, *id, info.length, info.stream, lanes, fd, path, side,
                           stop, progress, base) == Outcome::Cancelled)
            return Outcome::Cancelled;
        // The ranges came in any order: hashed from the target, where they now all are.
        if (hash) hashWritten(fd, info.length, path, *hash);
    } else {
        const auto buffer = std::make_unique<char[]>(size_t(transferStep));
        qint64 done = 0;
        // With no BLOB (a null id) nothing is read or written, and an empty target is committed
        // below.
        while (blob && !blob->atEnd()) {
            if (stop.stop_requested()) return Outcome::Cancelled;
            const qint64 got = blob->read(buffer.get(), transferStep);
            if (!writeAll(fd, buffer.get(), got))
                throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
            if (hash) hash->add(buffer.get(), got);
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
    // Checked again after the reads, so a stop that comes at the very end commits nothing.
    if (stop.stop_requested()) return Outcome::Cancelled;
    if (hash) {
        const QByteArray got = hash->hex();
        if (sum.got) *sum.got = got;
        // With no expected sum, the digest is only handed back through sum.got.
        if (!sum.expected.isEmpty() && got != sum.expected) throw Error(Error::Kind::Differs, path);
    }
    // Both run only after the bytes and the sum are checked, so no earlier throw reaches the
    // commit.
    if (beforeCommit) beforeCommit();
    target.commit();
    return Outcome::Finished;
}

// Only the info call is timed; lanesFor takes this elapsed time as the link's round trip.
TimedInfo timedInfo(const BlobReader& blob) {
    QElapsedTimer clock;
    clock.start();
    TimedInfo timed;
    timed.info = blob.info();
    timed.roundTripNs = clock.nsecsElapsed();
    return timed;
}

bool goneUnder(const Error& e, Transaction& transaction, qint64 rowId, std::optional<BlobId> id,
               const SideReads& side) {
    // Only a plain database error on a live connection is looked into, and only for a
    // read-committed save with lanes and a row ID; then a fresh lookup decides.
    if (e.kind() != Error::Kind::Database || e.isConnectionLost() || !id || !side.lanes ||
        rowId <= 0 || transaction.keepsVersions())
        return false;
    try {
        return !rowHolds(*makeRowLookup(transaction), rowId, *id);
    } catch (const Error&) {
        // A lookup that fails too leaves the original error to be rethrown as it is.
        return false;
    }
}

void openToSave(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                std::optional<BlobReader>& blob, bool followsLink) {
    // Replacing the open database would destroy every stored file.
    if (transaction.connection().isDatabaseFile(path)) {
        struct stat st;
        // Passes only when the path is itself a symbolic link and the save does not follow links;
        // an lstat failure refuses as well.
        if (followsLink || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
            !S_ISLNK(st.st_mode))
            throw Error(Error::Kind::SaveDatabase, path);
    }
    // Open the BLOB first: a database error must not touch the file.
    if (id) blob.emplace(transaction, *id);
}

Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop, Progress* progress, Durability durability,
                 const SideReads& side, const Checksum& sum) {
    // The lanes' snapshots last as long as the save.
    const auto endReads = qScopeGuard([&] {
        // Runs on every exit, after the catch below, so lanes still hold their snapshots while
        // goneUnder looks the row up.
        if (side.lanes) side.lanes->endReads();
    });
    try {
        std::optional<BlobReader> blob;
        openToSave(transaction, id, path, blob);
        // Asked before the file is made: a database error must not touch it.
        const TimedInfo timed = blob ? timedInfo(*blob) : TimedInfo{};
        if (progress) {
            // The total is the BLOB's length, or 0 with no BLOB; a single save counts from base 0.
            progress->total = timed.info.length;
            progress->done = 0;
        }
        PathTarget target(path, durability);
        return writeOut(transaction, blob, id, timed.info, timed.roundTripNs, target, path, stop,
                        progress, 0, side, {}, sum);
    } catch (const Error& e) {
        // A database error whose row no longer holds the BLOB is reported as RowChanged instead.
        if (goneUnder(e, transaction, side.rowId, id, side)) throw rowChanged(side.rowId);
        throw;
    }
}

} // namespace db
