#pragma once

#include "db/Blob.h"

#include "db/Error.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace db {

class Lanes;
class Query;
class Transaction;
class Writers;

// How far a transfer has come, in bytes; written by the thread that runs it, read by any.
struct Progress {
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<int> file{0}; // which of a run's files is being stored
};

enum class Outcome { Finished, Cancelled };

// Bytes per step: one BLOB segment, read straight into the segment buffer.
inline constexpr qint64 transferStep = BlobWriter::maxSegment;

// Stores the regular file at path as a new row of query: the title column gets the file's
// name, the file column its bytes, streamed in segments (null for an empty file); the row is
// posted in the query's transaction, not committed. The query must be open. A stop request is
// honoured between segments. Failing or cancelled, it leaves nothing: no pending row, no BLOB.
// Throws db::Error (CannotOpen with its reason, StoreDatabase, TooLarge, CannotRead, Changed, or
// the engine's).
Outcome storeFile(Query& query, const QString& path, std::stop_token stop = {},
                  Progress* progress = nullptr);

// A file of a run that was not stored (or saved), or a dropped folder that could not be
// listed, and why.
struct StoreFailure {
    QString path;
    Error error;
};

// The files a drop of paths stores, in order: a file as it is, a folder's regular files and
// those of its subfolders in name order. Links count only where they lead to a regular file;
// a link to a folder is never followed, so no loop is walked. A folder that cannot be listed
// is added to failures (CannotList) and the walk goes on. Touches no GUI object: it may run on
// any thread.
QStringList filesToStore(const QStringList& paths, std::vector<StoreFailure>& failures);

// Stores the files one after another as storeFile does, progress over the whole run. A file
// that cannot be stored is listed in failures and the run goes on; a stop request ends the
// run, keeping the files stored before and leaving nothing of the one under way.
Outcome storeFiles(Query& query, const QStringList& files, std::stop_token stop, Progress* progress,
                   std::vector<StoreFailure>& failures);

// Stores the files as storeFiles does, up to writers.count() (and most) at once, each on the next
// free writer (see Writers), which keeps the row. stored[i] tells whether files[i] was stored. A
// file that cannot be stored is listed in failures and the run goes on; a lost attachment ends the
// run once the files under way on the others have stopped, and is thrown; so is the failure
// of every writer to attach. A stop request ends each file under way, keeping those finished.
// Progress: the bytes of all the files; file, the one started last.
Outcome storeFilesSideBySide(Writers& writers, const QStringList& files, std::stop_token stop,
                             Progress* progress, std::vector<StoreFailure>& failures,
                             std::vector<bool>& stored, int most = 1 << 30);

// Whether a finished save must reach the disk before it counts (QSaveFile's fsync), or is a
// scratch copy that needs no sync.
enum class Durability { Synced, Scratch };

// Lanes a save may read a committed BLOB's ranges on, side by side with its own transaction:
// over a slow link each BLOB handle waits a round trip per segment. How many lanes join
// follows the round trip the BLOB's info took: none on a fast link (loopback, a LAN), where
// more attachments only share the same processors. A lane finds the BLOB by the row's ID in
// its own transaction and joins only where that is the same BLOB, committed; a row this
// program stored and did not commit yet is read by the save's transaction alone, and so is a
// BLOB stored in segments (it cannot seek) or one past BlobReader::maxSeek. Ranges are written
// in place in the target, and progress counts only the bytes from the start on that are all
// there. A lane that fails gives its range back and the others go on.
struct SideReads {
    Lanes* lanes = nullptr;
    qint64 rowId = 0;
    // Bytes per range; 0: about four ranges a reader, within 256 KiB to 4 MiB.
    qint64 rangeBytes = 0;
    // Lanes join from this round trip on; at or below 0 they always do, all of them.
    qint64 minRoundTripNs = 2'000'000;
    // Called by each reader after each range it wrote, on its own thread (own: the save's own
    // reader), so that a test can change the row between ranges.
    std::function<void(bool own)> afterRange = {};
};

// Writes the BLOB (nothing: an empty file) to path through QSaveFile: the file appears, or
// replaces the old one, only once complete. The BLOB is opened before the file, so that a
// database error leaves the file alone. Failing or cancelled, the old file stays as it was and
// no temporary is left. A link at path is followed, as QSaveFile follows it: its target is
// replaced, or made where it dangles. Throws db::Error (SaveDatabase, CannotCreate, CannotWrite,
// or the engine's).
Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop = {}, Progress* progress = nullptr,
                 Durability durability = Durability::Synced, const SideReads& side = {});

// One row of a run of saves: its ID, its BLOB (nothing: an empty file) and the file to write.
struct ExportItem {
    qint64 id = 0;
    std::optional<BlobId> file;
    QString path;
};

// What a run of saves does with a target that exists already.
enum class ExistingPolicy { Replace, Skip };

// Saves the items one after another as saveBlob does (Synced), each read side by side on
// lanes when given and in transactionOf(item) when given (the transaction that holds its row),
// progress over the whole run:
// the bytes of all items, and the index of the one under way in file. Each is written in its
// folder and nowhere else: a link at its path, dangling or not, counts as a file that exists
// and is itself replaced, never followed. A target that exists is left alone when Skip. A
// file that cannot be saved is listed in failures, named by its file name, and the run goes
// on; a lost connection ends it (thrown). A stop request ends the run, keeping the files saved
// before and leaving nothing of the one under way.
Outcome exportBlobs(Transaction& transaction, const std::vector<ExportItem>& items,
                    std::stop_token stop, Progress* progress, ExistingPolicy existing,
                    std::vector<StoreFailure>& failures, const SideReads& side = {},
                    const std::function<Transaction&(const ExportItem&)>& transactionOf = {});

} // namespace db
