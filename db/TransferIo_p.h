#pragma once

// What the stores, saves and exports share below the database: the system's reasons for a
// failure, writes that finish, and progress. Nothing outside db/ includes this.

#include "db/TransferTypes.h"

#include <QString>

namespace db {

// The system's reason for a failed call, as "No space left on device"; strerror_r, since runs
// call it on a worker thread.
QString systemReason(int error);

// Why a file or folder cannot be opened, short and lower-case, for a line of a run's failures.
QString openReason(int error);

// Writes all of data to fd, retrying short writes; false with errno set on failure.
bool writeAll(int fd, const char* data, qint64 length);

// pwrite of all of data at offset, retrying short writes; false with errno set on failure.
bool writeAllAt(int fd, const char* data, qint64 length, qint64 offset);

inline void report(Progress* progress, qint64 done) {
    if (progress) progress->done.store(done, std::memory_order_release);
}

} // namespace db
