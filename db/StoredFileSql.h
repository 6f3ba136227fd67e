#pragma once

// The statements db/ builds on the stored-file table, from the names in Settings.h (where the
// list's own statements are, as constants).

#include <QString>

namespace db::storedfile {

// The BLOB of the row whose ID is the parameter.
QString fileOfRowSql();

// ID, BLOB and BLOB length of the rows whose IDs are the marks parameters.
QString lengthsOfRowsSql(int marks);

// ID, title and BLOB of the rows whose IDs are the marks parameters.
QString rowsWithIdsSql(int marks);

// ID, title and BLOB of the rows whose title is the parameter, in ID order.
QString rowsTitledSql();

// The what of the rows a transaction made itself since the generator stood at the first
// parameter; filtered: whose title contains the second (with folded: those the list's filter
// lets through, see listsql::parameters); ordered: in ID order.
QString ownRowsSql(const char* what, bool filtered, bool ordered, bool folded = false);

// The generator's value now, without moving it.
QString generatorValueSql();

// Every column and no row: for a query that only inserts.
QString columnsOnlySql();

} // namespace db::storedfile
