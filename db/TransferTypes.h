#pragma once

#include "db/Blob.h"

#include "db/Error.h"

#include <QString>
#include <atomic>

namespace db {

// How far a transfer has come, in bytes; written by the thread that runs it, read by any.
struct Progress {
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<int> file{0}; // which of a run's files is being stored
};

enum class Outcome { Finished, Cancelled };

// Bytes per step: one BLOB segment, read straight into the segment buffer.
inline constexpr qint64 transferStep = BlobWriter::maxSegment;

// A file of a run that was not stored (or saved), or a dropped folder that could not be
// listed, and why.
struct StoreFailure {
    QString path;
    Error error;
};

} // namespace db
