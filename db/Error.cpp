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

Error Error::fromStatus(const ISC_STATUS* status) {
    QStringList lines;
    const ISC_STATUS* cursor = status;
    char buffer[1024];
    while (Client::api().interpret(buffer, sizeof buffer, &cursor) > 0)
        lines << QString::fromUtf8(buffer);
    return Error(format(status[1], lines), status[1]);
}

} // namespace db
