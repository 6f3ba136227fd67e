/*
 * Builds the connection's settings: fromEnvironment overrides the login, database location and
 * connect timeout where the environment sets them, and connectionParams turns the result into
 * NAME=value parameters, splitting a server from its path.
 */
#include "db/Settings.h"

#include <QProcessEnvironment>

namespace db {

Settings Settings::fromEnvironment() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    Settings settings;
    auto take = [&env](const char* name, QString& into) {
        const QString value = env.value(QLatin1String(name));
        if (!value.isEmpty()) into = value;
    };
    take("ISC_USER", settings.user);
    take("ISC_PASSWORD", settings.password);
    take("BLOBINSERTS_DATABASE", settings.database);
    bool ok = false;
    // An unset or non-numeric value fails toInt, so ok stays false and the default timeout is
    // kept; zero and negatives are ignored too.
    const int timeout = env.value(QStringLiteral("BLOBINSERTS_CONNECT_TIMEOUT")).toInt(&ok);
    if (ok && timeout > 0) settings.connectTimeout = timeout;
    return settings;
}

QStringList Settings::connectionParams() const {
    QString path = QStringLiteral("test.gdb");
    QString server = QStringLiteral("localhost");
    QString protocol;
    if (!database.isEmpty()) {
        // A colon after the first character separates a server from its path; a leading "/"
        // or no colon at all is a local path.
        // An IPv6 host is bracketed and holds colons of its own.
        const qsizetype hostEnd =
            database.startsWith(QLatin1Char('[')) ? database.indexOf(QLatin1Char(']')) : 0;
        // When no ']' is found hostEnd is -1, clamped to 0. For "[::1]:/data/t.fdb" hostEnd is 4
        // and the colon is found at 5, giving server "[::1]" and path "/data/t.fdb".
        const qsizetype colon = database.indexOf(QLatin1Char(':'), std::max<qsizetype>(hostEnd, 0));
        if (colon > 0 && !database.startsWith(QLatin1Char('/'))) {
            server = database.left(colon);
            path = database.mid(colon + 1);
            protocol = QStringLiteral("TCP/IP");
        } else {
            path = database;
        }
    }
    QStringList params{QStringLiteral("PATH=") + path, QStringLiteral("USER NAME=") + user,
                       QStringLiteral("PASSWORD=") + password, QStringLiteral("SERVER=") + server};
    if (!protocol.isEmpty()) params << QStringLiteral("PROTOCOL=") + protocol;
    // Covers a connectTimeout set to 0 or below directly on the struct, which fromEnvironment
    // never produces.
    params << QStringLiteral("CONNECT TIMEOUT=") +
                  QString::number(connectTimeout > 0 ? connectTimeout : defaultConnectTimeout);
    return params;
}

} // namespace db
