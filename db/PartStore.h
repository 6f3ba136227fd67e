#pragma once

#include "db/Error.h"
#include "db/TransferTypes.h"

#include <QString>
#include <functional>
#include <optional>
#include <stop_token>

namespace db {

class Connection;
class Query;
class Writers;

// One big file stored over several attachments at once. Over a slow link one BLOB handle
// carries one segment a round trip, and a BLOB being written belongs to the transaction that
// makes it, so the file goes in parts: each writer stores one part as a committed row of a
// table of its own (TEST_PARTS), then the window's transaction makes the file's one row from
// them in one statement, the engine joining the parts itself, and the parts are removed. The
// row is the window's as any store's: its commit keeps it, its rollback undoes it. Parts that a
// program ending on the way leaves are removed by removeOrphanParts at the next open.
namespace parts {

inline constexpr char table[] = "TEST_PARTS";

// Whether the parts table is there and this login may stage in it, made now where the login
// may; false where it may not. Nothing is granted: the table is its maker's.
bool ensure(Connection& connection);

// Whether the engine refused error for want of a right (or of a writable database).
bool isNoRight(const Error& error);

// Removes the parts of this login whose window's attachment is gone: a store that never ended.
// Nothing when the table is not there.
void removeOrphans(Connection& connection);

// From which size and round trip a file goes in parts: below them one handle is as fast, the
// engine's join of the parts costing about what a local store of the bytes does.
inline constexpr qint64 defaultMinBytes = 8 << 20;
inline constexpr qint64 defaultMinRoundTripNs = 8'000'000;

// How many parts a file of size bytes goes in over a link with this round trip: as many as
// Writers::countFor gives a run of files, each of a quarter of minBytes at least; none below
// minBytes or minRoundTripNs.
int countFor(qint64 size, qint64 roundTripNs, qint64 minBytes = defaultMinBytes,
             qint64 minRoundTripNs = defaultMinRoundTripNs);

} // namespace parts

// What a part's attachment failed with (not the file's reading): the store left nothing, and the
// file may still go over the window's own attachment.
class PartsFailed : public Error {
public:
    explicit PartsFailed(const Error& error) : Error(error) {}
};

// Stores the regular file at path as storeFile does, as a new row of query (open) posted in its
// transaction, its bytes sent in parts side by side over the first parts writers (each in a
// transaction of its own, committed) and joined in query's transaction. Failing or cancelled, it
// leaves no row and no part; a part's attachment that fails throws PartsFailed. The parts table
// must be there (parts::ensure). between runs on the
// calling thread while the writers send.
Outcome storeFileInParts(Query& query, Writers& writers, int parts, const QString& path,
                         std::stop_token stop = {}, Progress* progress = nullptr,
                         const std::function<void()>& between = {});

// storeFileInParts where this login may stage parts, storeFile where it may not: allowed, unknown
// at first, is found by parts::ensure, and cleared when the engine refuses a part, so that the
// stores after go over one handle. A file whose parts fail on their attachments (which leaves
// nothing stored) goes over one handle too.
Outcome storeFileByParts(Query& query, Writers& writers, int parts, const QString& path,
                         std::optional<bool>& allowed, std::stop_token stop = {},
                         Progress* progress = nullptr, const std::function<void()>& between = {});

// For tests: called once every part is stored, before they are joined.
extern std::function<void()> onPartsStored;

// For tests: called on each part's thread after each segment it writes, with the part's number
// and its bytes written so far.
extern std::function<void(int part, qint64 written)> onPartWritten;

} // namespace db
