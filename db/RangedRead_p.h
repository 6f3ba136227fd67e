#pragma once

// A save's ranges read side by side on lanes. Nothing outside db/ includes this.

#include "db/Save.h"

#include <QString>
#include <stop_token>

namespace db {

class Transaction;

// How many lanes join a save over a link with this round trip: one per 1.25 ms of it, so that
// some 30 MB/s or more are on the way, and none below side's threshold.
int lanesFor(const SideReads& side, qint64 roundTripNs);

// Writes a BLOB of length bytes to fd, ranges read side by side by blob (open in own) and lanes
// lanes; one stored in segments (not stream) has its ranges cut out by the engine. Every range
// comes from the version of the row that holds the BLOB: a lane reads only once its snapshot has
// found the row holding it, which keeps that version until the save's end (Lanes::endReads), and a
// row that no longer holds it is RowChanged. The save's own reader starts at once: the row that a
// later snapshot finds holding the BLOB held it all along. When no lane's snapshot kept the row,
// own tells at the end whether it still holds it.
Outcome readSideBySide(Transaction& own, BlobReader& blob, BlobId id, qint64 length, bool stream,
                       int lanes, int fd, const QString& path, const SideReads& side,
                       std::stop_token stop, Progress* progress, qint64 base);

} // namespace db
