#pragma once

// What a save and an export share: opening the BLOB, asking its info, writing it out. Nothing
// outside db/ includes this.

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Save.h"

#include <QString>
#include <functional>
#include <optional>
#include <stop_token>

namespace db {

class Target;
class Transaction;

// Writes the BLOB opened in transaction (none: an empty file) to target, its bytes counted in
// progress from base on; side by side on the lanes where side allows it. path names the target
// in errors. roundTripNs: how long the info call took, for how many lanes join. beforeCommit,
// when given, runs once every byte is there and may still throw: the target is left as it was.
// With sum, the bytes written are hashed as they go (a side by side read's, once all are there,
// from the target), and a SHA-256 other than the one expected is Error::Kind::Differs before
// the target is committed.
Outcome writeOut(Transaction& transaction, std::optional<BlobReader>& blob,
                 std::optional<BlobId> id, const BlobReader::Info& info, qint64 roundTripNs,
                 Target& target, const QString& path, std::stop_token stop, Progress* progress,
                 qint64 base, const SideReads& side, const std::function<void()>& beforeCommit = {},
                 const Checksum& sum = {});

// A BLOB's info and how long asking for it took: the client asks the server, so the time is the
// link's round trip, which tells how many lanes join a save.
struct TimedInfo {
    BlobReader::Info info;
    qint64 roundTripNs = 0;
};

TimedInfo timedInfo(const BlobReader& blob);

// Whether the engine's error e, reading row rowId's BLOB id on a server in a read-committed
// transaction, came of the row being deleted or changed meanwhile by another desktop: nothing
// keeps the old version's pages then, and they may be freed and reused under the reader.
bool goneUnder(const Error& e, Transaction& transaction, qint64 rowId, std::optional<BlobId> id,
               const SideReads& side);

// Opens the BLOB to save to path into blob; refused when path is the open database. An
// export replaces a link in its folder instead of following it: there only the name counts.
void openToSave(Transaction& transaction, std::optional<BlobId> id, const QString& path,
                std::optional<BlobReader>& blob, bool followsLink = true);

} // namespace db
