#pragma once

#include "db/TransferTypes.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stop_token>

namespace db {

class Lanes;
class Transaction;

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
    // Bytes per range; 0: about four ranges a reader, within 256 KiB to 4 MiB (two, longer ones,
    // for a BLOB in segments).
    qint64 rangeBytes = 0;
    // Lanes join from this round trip on; at or below 0 they always do, all of them.
    qint64 minRoundTripNs = 2'000'000;
    // Called by each reader after each range it wrote, on its own thread (own: the save's own
    // reader), so that a test can change the row between ranges.
    std::function<void(bool own)> afterRange = {};
};

// A save's check of the bytes it writes: expected, the SHA-256 recorded for the stored file (64
// hex digits; empty: none known, nothing to compare); got, when given, gets the SHA-256 of the
// bytes written. Either one has the bytes hashed as they are written.
struct Checksum {
    QByteArray expected;
    QByteArray* got = nullptr;
    bool wanted() const { return !expected.isEmpty() || got; }
};

// Writes the BLOB (nothing: an empty file) to path through QSaveFile: the file appears, or
// replaces the old one, only once complete. The BLOB is opened before the file, so that a
// database error leaves the file alone. Failing or cancelled, the old file stays as it was and
// no temporary is left. A link at path is followed, as QSaveFile follows it: its target is
// replaced, or made where it dangles. Throws db::Error (SaveDatabase, CannotCreate, CannotWrite,
// or the engine's; Differs when sum expects another SHA-256 than the bytes have).
Outcome saveBlob(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                 std::stop_token stop = {}, Progress* progress = nullptr,
                 Durability durability = Durability::Synced, const SideReads& side = {},
                 const Checksum& sum = {});

} // namespace db
