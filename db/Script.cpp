#include "db/Script.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Transaction.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <vector>

// The resource lives in a static library; nothing would pull its initialiser in otherwise.
static void initResources() {
    Q_INIT_RESOURCE(db);
}

namespace db {

namespace {

QString quoted(QString value) {
    return QLatin1Char('\'') + value.replace(QLatin1Char('\''), QLatin1String("''")) +
           QLatin1Char('\'');
}

bool isCreateDatabase(const QString& statement) {
    static const QRegularExpression re(QStringLiteral("^\\s*CREATE\\s+(DATABASE|SCHEMA)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(statement).hasMatch();
}

// Puts the connection's database name (with its server, if any), user and password into a CREATE
// DATABASE statement in place of the script's own, as properly quoted literals.
QString withConnectionValues(QString statement, const Connection& connection) {
    const QString literal = QStringLiteral("('(?:[^']|'')*'|\"(?:[^\"]|\"\")*\")");
    const struct {
        QString prefix;
        QString value;
    } clauses[] = {
        {QStringLiteral("^(\\s*CREATE\\s+(?:DATABASE|SCHEMA)\\s+)"), connection.databaseName()},
        {QStringLiteral("(\\sUSER\\s+)"), connection.param("USER NAME")},
        {QStringLiteral("(\\sPASSWORD\\s+)"), connection.param("PASSWORD")},
    };
    // Found in the script's own text first, then replaced from the end, so that one value's
    // text can never be taken for the next clause.
    std::vector<std::pair<QRegularExpressionMatch, QString>> found;
    for (const auto& clause : clauses) {
        const QRegularExpression re(clause.prefix + literal,
                                    QRegularExpression::CaseInsensitiveOption);
        QRegularExpressionMatch m = re.match(statement);
        if (m.hasMatch()) found.emplace_back(std::move(m), clause.value);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return x.first.capturedStart(2) > y.first.capturedStart(2);
    });
    for (const auto& [m, value] : found)
        statement.replace(m.capturedStart(2), m.capturedLength(2), quoted(value));
    return statement;
}

bool isSyntaxError(long code) {
    return code == isc_sqlerr || code == isc_dsql_error;
}

} // namespace

Script::Script(Connection& connection, Transaction& transaction)
    : m_connection(connection), m_transaction(transaction) {}

QString Script::creationScript() {
    initResources();
    QFile file(QStringLiteral(":/db/create.sql"));
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("The creation script is missing from the program"));
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return text;
}

void Script::execute() {
    for (const QString& statement : splitScript(m_text)) {
        if (isCreateDatabase(statement)) {
            m_connection.createDatabase(withConnectionValues(statement, m_connection));
            continue;
        }
        try {
            m_transaction.executeImmediate(statement);
        } catch (const Error& e) {
            if (!(isSyntaxError(e.iscCode()) && isCommentOnly(statement))) throw;
        }
    }
}

} // namespace db
