#include "db/ListSql.h"

#include "db/Info.h"
#include "db/Settings.h"

#include <QStringList>

namespace db::listsql {

namespace {

QString infoColumn(ListColumn column) {
    switch (column) {
    case ListColumn::Length:
        return QString::fromLatin1(info::lengthMs);
    case ListColumn::Size:
        return QString::fromLatin1(info::size);
    case ListColumn::Format:
        return QString::fromLatin1(info::format);
    case ListColumn::Artist:
        return QString::fromLatin1(info::artist);
    case ListColumn::Album:
        return QString::fromLatin1(info::album);
    case ListColumn::Stored:
        return QString::fromLatin1(info::storedAt);
    case ListColumn::Title:
        break;
    }
    return QString::fromLatin1(info::sortTitle);
}

// A row without info (or without its folded text yet) matches by its title as before the info
// table: CONTAINING, ASCII case.
QString filterCondition() {
    return QStringLiteral("(I.%1 CONTAINING ? OR (I.%1 IS NULL AND T.%2 CONTAINING ?))")
        .arg(QLatin1String(info::foldedText), QLatin1String(storedfile::title));
}

QString joined() {
    return QStringLiteral(" FROM %1 T LEFT JOIN %2 I ON I.%3 = T.%4")
        .arg(QLatin1String(storedfile::table), QLatin1String(info::table), QLatin1String(info::id),
             QLatin1String(storedfile::id));
}

} // namespace

QString select(const ListView& view, bool info, bool filtered) {
    if (!info) {
        QString sql = QLatin1String(filtered ? storedfile::filteredSql : storedfile::selectSql);
        // Without the info table only the title can order the rows; the rest is unknown.
        if (view.sortBy == ListColumn::Title)
            sql += QStringLiteral(" ORDER BY LOWER(%1)%2, %3%2")
                       .arg(QLatin1String(storedfile::title),
                            view.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"),
                            QLatin1String(storedfile::id));
        return sql;
    }
    if (view.extras.empty() && !view.sortBy && !filtered)
        return QLatin1String(storedfile::selectSql);
    QStringList columns{QStringLiteral("T.%1").arg(QLatin1String(storedfile::id)),
                        QStringLiteral("T.%1").arg(QLatin1String(storedfile::title)),
                        QStringLiteral("T.%1").arg(QLatin1String(storedfile::file))};
    for (ListColumn column : view.extras)
        if (column != ListColumn::Title) columns << QStringLiteral("I.") + infoColumn(column);
    QString sql = QStringLiteral("SELECT ") + columns.join(QLatin1String(", ")) + joined();
    if (filtered) sql += QStringLiteral(" WHERE ") + filterCondition();
    if (view.sortBy) {
        const QString direction =
            view.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
        // A title without info sorts by its title in small letters; unknowns go last either way;
        // the ID makes the order total.
        // Texts as a reader orders them, not by their capitals.
        const ListColumn by = *view.sortBy;
        const QString key =
            by == ListColumn::Title
                ? QStringLiteral("COALESCE(I.%1, LOWER(T.%2))")
                      .arg(QLatin1String(info::sortTitle), QLatin1String(storedfile::title))
            : by == ListColumn::Format || by == ListColumn::Artist || by == ListColumn::Album
                ? QStringLiteral("LOWER(I.%1)").arg(infoColumn(by))
                : QStringLiteral("I.") + infoColumn(by);
        sql += QStringLiteral(" ORDER BY %1%2 NULLS LAST, T.%3%2")
                   .arg(key, direction, QLatin1String(storedfile::id));
    }
    return sql;
}

QString totals(bool info, bool filtered) {
    if (!info)
        return QStringLiteral("SELECT COUNT(*), CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), 0, 0 "
                              "FROM %1%2")
            .arg(
                QLatin1String(storedfile::table),
                filtered
                    ? QStringLiteral(" WHERE %1 CONTAINING ?").arg(QLatin1String(storedfile::title))
                    : QString());
    QString sql = QStringLiteral("SELECT COUNT(*), SUM(I.%1), SUM(I.%2), COUNT(I.%1), COUNT(I.%2)")
                      .arg(QLatin1String(info::size), QLatin1String(info::lengthMs)) +
                  joined();
    if (filtered) sql += QStringLiteral(" WHERE ") + filterCondition();
    return sql;
}

std::vector<QVariant> parameters(const QString& text, bool info) {
    if (text.isEmpty()) return {};
    if (!info) return {text};
    return {info::folded(text), text};
}

QString ownRowsCondition(bool info) {
    if (!info) return QStringLiteral("%1 CONTAINING ?").arg(QLatin1String(storedfile::title));
    return QStringLiteral(
               "(EXISTS (SELECT 1 FROM %1 I WHERE I.%2 = %3.%4 AND I.%5 CONTAINING ?) "
               "OR (NOT EXISTS (SELECT 1 FROM %1 I WHERE I.%2 = %3.%4 AND I.%5 IS NOT NULL) AND "
               "%3.%6 CONTAINING ?))")
        .arg(QLatin1String(info::table), QLatin1String(info::id), QLatin1String(storedfile::table),
             QLatin1String(storedfile::id), QLatin1String(info::foldedText),
             QLatin1String(storedfile::title));
}

} // namespace db::listsql
