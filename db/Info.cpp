#include "db/Info.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Transaction.h"

#include <QFile>
#include <ibase.h>

namespace db::info {

QStringList creationStatements() {
    QFile file(QStringLiteral(":/db/info.sql"));
    if (!file.open(QIODevice::ReadOnly)) throw Error(QStringLiteral("info.sql is missing"));
    return splitScript(QString::fromUtf8(file.readAll()));
}

namespace {

bool present(Connection& connection, const char* name = table, bool trigger = false) {
    Transaction reading(connection, Transaction::Mode::ReadCommittedReadOnly);
    Query query(reading);
    query.setSql(trigger ? QStringLiteral("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE "
                                          "RDB$TRIGGER_NAME = ?")
                         : QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE "
                                          "RDB$RELATION_NAME = ?"));
    query.setParameters({QString::fromLatin1(name)});
    query.open();
    query.fetch(1);
    const bool there = query.value(0, 0).toLongLong() > 0;
    query.close();
    return there;
}

// The last of the gram table's triggers: with it the grams are complete.
constexpr char lastGramTrigger[] = "TEST_INFO_GRAMS_AD";

bool isNoRight(const Error& error) {
    for (const long code : error.codes())
        if (code == isc_no_priv || code == isc_dyn_no_priv || code == isc_read_only_database)
            return true;
    return false;
}

// Whether this login may read and change the table: one made by another login need not be
// granted to it. Each statement touches no row; the transaction is undone.
bool usable(Connection& connection) {
    Transaction probing(connection);
    try {
        {
            Query reading(probing);
            reading.setSql(QStringLiteral("SELECT ID FROM TEST_INFO WHERE 1 = 0"));
            reading.open();
            reading.close();
        }
        for (const char* sql :
             {"UPDATE TEST_INFO SET STATE = STATE WHERE 1 = 0", "DELETE FROM TEST_INFO WHERE 1 = 0",
              "INSERT INTO TEST_INFO (ID) SELECT 0 FROM RDB$DATABASE WHERE 1 = 0"})
            probing.executeImmediate(QLatin1String(sql));
        probing.rollback();
    } catch (const Error& error) {
        probing.rollback();
        if (isNoRight(error)) return false;
        throw;
    }
    return true;
}

// Runs statements in a transaction of its own; false when the login may not.
bool runAll(Connection& connection, const QStringList& statements, const QString& last = {}) {
    Transaction making(connection);
    try {
        for (const QString& statement : statements)
            making.executeImmediate(statement);
        if (!last.isEmpty()) making.executeImmediate(last);
        making.commit();
    } catch (const Error& error) {
        making.rollback();
        if (isNoRight(error)) return false;
        throw;
    }
    return true;
}

// An info table made before the filter's grams gets them in two steps: the table and its
// procedures, committed (the engine writes no rows to a table its transaction made); then the
// triggers with the grams of the rows already there, in one transaction, so that the grams are
// either complete or the triggers missing (and this runs again).
void addGrams(Connection& connection) {
    const QStringList statements = creationStatements();
    qsizetype first = 0, triggers = 0;
    while (first < statements.size() && !statements[first].contains(QLatin1String(gramTable)))
        ++first;
    triggers = first;
    while (triggers < statements.size() &&
           !statements[triggers].trimmed().startsWith(QLatin1String("CREATE TRIGGER")))
        ++triggers;
    try {
        if (!present(connection, gramTable) &&
            !runAll(connection, statements.sliced(first, triggers - first)))
            return;
        runAll(connection, statements.sliced(triggers),
               QStringLiteral("EXECUTE BLOCK AS DECLARE K INTEGER; DECLARE F VARCHAR(610); BEGIN "
                              "FOR SELECT ID, FOLDED FROM TEST_INFO WHERE FOLDED IS NOT NULL "
                              "INTO :K, :F DO EXECUTE PROCEDURE TEST_GRAMS_ADD (:K, :F); END"));
    } catch (const Error&) {
        // Another program may have added them meanwhile.
        if (!hasGrams(connection)) throw;
    }
}

} // namespace

bool hasGrams(Connection& connection) {
    return present(connection, lastGramTrigger, true);
}

bool ensure(Connection& connection) {
    if (present(connection)) {
        if (!usable(connection)) return false;
        if (!hasGrams(connection)) addGrams(connection);
        return true;
    }
    Transaction making(connection);
    try {
        for (const QString& statement : creationStatements())
            making.executeImmediate(statement);
        making.commit();
    } catch (const Error& error) {
        making.rollback();
        if (isNoRight(error)) return false;
        // Another program may have made it meanwhile.
        if (present(connection)) return usable(connection);
        throw;
    }
    return true;
}

QString folded(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing) continue;
        out += c;
    }
    return out.toCaseFolded();
}

QString foldedColumn(const QString& titleText, const QString& artistText,
                     const QString& albumText) {
    QString text = folded(titleText);
    if (!artistText.isEmpty() || !albumText.isEmpty())
        text += QLatin1Char('\n') + folded(artistText);
    if (!albumText.isEmpty()) text += QLatin1Char('\n') + folded(albumText);
    // The column holds 610 bytes; the engine's text here is UTF-8.
    while (text.toUtf8().size() > 610)
        text.chop(text.size() > 1 && text.back().isLowSurrogate() ? 2 : 1);
    return text;
}

} // namespace db::info
