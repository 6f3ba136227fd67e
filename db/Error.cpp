#include "db/Error.h"

#include "db/Client.h"

namespace db {

Error::Error(const QString& text, long iscCode)
    : std::runtime_error(text.toStdString()), m_code(iscCode) {}

QString Error::format(long iscCode, const QStringList& lines) {
    QStringList out{QStringLiteral("ISC ERROR CODE:%1").arg(iscCode), QString(),
                    QStringLiteral("ISC ERROR MESSAGE:")};
    QString previous;
    bool first = true;
    for (const QString& line : lines) {
        if (!first && line == previous) continue;
        out << line;
        previous = line;
        first = false;
    }
    return out.join(QStringLiteral("\r\n")).left(255);
}

Error Error::fromStatus(const ISC_STATUS* status, const QString& secret) {
    QStringList lines;
    const ISC_STATUS* cursor = status;
    char buffer[1024];
    while (Client::api().interpret(buffer, sizeof buffer, &cursor) > 0) {
        QString line = QString::fromUtf8(buffer);
        if (!secret.isEmpty()) {
            QString quoted = secret;
            quoted.replace(QLatin1Char('\''), QLatin1String("''"));
            line.replace(quoted, QLatin1String("********"));
            line.replace(secret, QLatin1String("********"));
        }
        lines << line;
    }
    return Error(format(status[1], lines), status[1]);
}

} // namespace db
