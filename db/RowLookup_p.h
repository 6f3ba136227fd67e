#pragma once

// Whether a row still holds the BLOB a save or export reads, as a transaction sees it: a row
// another desktop changed or deleted meanwhile is RowChanged. Nothing outside db/ includes this.

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Lanes.h"

#include <memory>

namespace db {

class Query;
class Transaction;

// The row of a save or export changed under it: nothing of it is written.
Error rowChanged(qint64 rowId);

// A lookup of a row's BLOB by its ID in transaction.
std::unique_ptr<Query> makeRowLookup(Transaction& transaction);

// Whether the row rowId holds the BLOB id, as the lookup's transaction sees it.
bool rowHolds(Query& lookup, qint64 rowId, BlobId id);

// A lane's lookup, kept prepared for the next task.
Query& rowLookup(Lanes::Context& lane);

} // namespace db
