/*
 * Builds the SQL text that the storing and listing code runs against the stored-file table,
 * putting the table, column and generator names into fixed templates; each function returns one
 * statement whose ? marks the caller binds in order.
 */
#include "db/StoredFileSql.h"

#include "db/ListSql.h"
#include "db/Settings.h"

#include <QStringList>

namespace db::storedfile {

QString fileOfRowSql() {
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
        .arg(QLatin1String(file), QLatin1String(table), QLatin1String(id));
}

// Gives one ? per ID to bind, joined by commas: marks 3 yields "IN (?, ?, ?)".
QString lengthsOfRowsSql(int marks) {
    QStringList list;
    for (int k = 0; k < marks; ++k)
        list << QStringLiteral("?");
    return QStringLiteral("SELECT %1, %2, OCTET_LENGTH(%2) FROM %3 WHERE %1 IN (%4)")
        .arg(QLatin1String(id), QLatin1String(file), QLatin1String(table),
             list.join(QLatin1String(", ")));
}

QString rowsWithIdsSql(int marks) {
    QStringList list;
    for (int k = 0; k < marks; ++k)
        list << QStringLiteral("?");
    return QStringLiteral("SELECT %1, %2, %3 FROM %4 WHERE %1 IN (%5)")
        .arg(QLatin1String(id), QLatin1String(title), QLatin1String(file), QLatin1String(table),
             list.join(QLatin1String(", ")));
}

QString rowsTitledSql() {
    return QStringLiteral("SELECT %1, %2, %3 FROM %4 WHERE %2 = ? ORDER BY %1")
        .arg(QLatin1String(id), QLatin1String(title), QLatin1String(file), QLatin1String(table));
}

// what goes in unquoted as the select list, so it may name several columns.
QString ownRowsSql(const char* what, bool filtered, bool ordered, bool folded) {
    // The rows a transaction made itself are those whose record version is its own; the
    // writer's first ID bounds the scan to the rows stored since it began.
    QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ? AND RDB$RECORD_VERSION = "
                                 "CURRENT_TRANSACTION")
                      .arg(QLatin1String(what), QLatin1String(table), QLatin1String(id));
    // The list's condition comes after the ID bound, so its parameters are bound after the first
    // one.
    if (filtered) sql += QStringLiteral(" AND ") + listsql::ownRowsCondition(folded);
    if (ordered) sql += QStringLiteral(" ORDER BY %1").arg(QLatin1String(id));
    return sql;
}

// A step of 0 reads the generator without advancing it.
QString generatorValueSql() {
    return QStringLiteral("SELECT GEN_ID(%1, 0) FROM RDB$DATABASE").arg(QLatin1String(generator));
}

// 1 = 0 matches no row, so only the column description comes back.
QString columnsOnlySql() {
    return QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(QLatin1String(table));
}

} // namespace db::storedfile
