/*
 * Checks whether a row still holds a BLOB: makeRowLookup prepares the stored-file query, rowHolds
 * binds the row ID, reruns and compares the first fetched row's BLOB id, and rowLookup keeps one
 * query per lane.
 */
#include "db/RowLookup_p.h"

#include "db/Query.h"
#include "db/StoredFileSql.h"
#include "db/Transaction.h"

namespace db {

Error rowChanged(qint64 rowId) {
    return Error(Error::Kind::RowChanged, QString::number(rowId));
}

std::unique_ptr<Query> makeRowLookup(Transaction& transaction) {
    auto query = std::make_unique<Query>(transaction);
    query->setSql(storedfile::fileOfRowSql());
    return query;
}

bool rowHolds(Query& lookup, qint64 rowId, BlobId id) {
    lookup.setParameters({rowId});
    lookup.rerun();
    lookup.fetch(1);
    // No row, or a null BLOB, counts as not holding it.
    return lookup.rowCount() == 1 && lookup.blobId(0, 0) == id;
}

Query& rowLookup(Lanes::Context& lane) {
    if (!lane.query) lane.query = makeRowLookup(lane.transaction);
    return *lane.query;
}

} // namespace db
