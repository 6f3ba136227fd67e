#pragma once

#include "db/Blob.h"

#include <QString>
#include <atomic>
#include <optional>
#include <stop_token>

namespace db {

class Query;
class Transaction;

// How far a transfer has come, in bytes; written by the thread that runs it, read by any.
struct Progress {
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
};

enum class Outcome { Finished, Cancelled };

// Bytes per step: one BLOB segment, read straight into the segment buffer.
inline constexpr qint64 transferStep = BlobWriter::maxSegment;

// Stores the regular file at path as a new row of query: the title column gets the file's
// name, the file column its bytes, streamed in segments (null for an empty file); the row is
// posted in the query's transaction, not committed. The query must be open. A stop request is
// honoured between segments. Failing or cancelled, it leaves nothing: no pending row, no BLOB.
// Throws db::Error (CannotOpen, StoreDatabase, TooLarge, CannotRead, Changed, or the engine's).
Outcome storeFile(Query& query, const QString& path, std::stop_token stop = {},
                  Progress* progress = nullptr);

// Whether a finished save must reach the disk before it counts (QSaveFile's fsync), or is a
// scratch copy that needs no sync.
enum class Durability { Synced, Scratch };

// Writes the BLOB (nothing: an empty file) to path through QSaveFile: the file appears, or
// replaces the old one, only once complete. The BLOB is opened before the file, so that a
// database error leaves the file alone. Failing or cancelled, the old file stays as it was and
// no temporary is left. Throws db::Error (SaveDatabase, CannotCreate, CannotWrite, or the
// engine's).
Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop = {}, Progress* progress = nullptr,
                 Durability durability = Durability::Synced);

} // namespace db
