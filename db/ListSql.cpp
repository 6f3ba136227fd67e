#include "db/ListSql.h"

#include "db/Info.h"
#include "db/Settings.h"

#include <QStringList>

#include <algorithm>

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

// The list reads in two parts, one after the other: the rows with info, driven by the info
// table (so that a sort walks its index and a filter scans its folded texts without a lookup
// per row), then the rows it knows nothing of yet (or no folded text), matched by their title
// as before the info table: CONTAINING, ASCII case.
QString withInfo(const QString& columns, bool filtered, const FilterPlan& plan = {}) {
    if (filtered && !plan.grams.empty()) {
        // Driven by the rarest gram's index entries; the others are looked up in the index for
        // each candidate. LEFT JOIN keeps this order.
        QString sql = QStringLiteral("SELECT %1 FROM %2 G LEFT JOIN %3 I ON I.%4 = G.ID LEFT JOIN "
                                     "%5 T ON T.%6 = G.ID WHERE G.GRAM = ? AND I.%4 IS NOT NULL "
                                     "AND T.%6 IS NOT NULL")
                          .arg(columns, QLatin1String(info::gramTable), QLatin1String(info::table),
                               QLatin1String(info::id), QLatin1String(storedfile::table),
                               QLatin1String(storedfile::id));
        for (size_t k = 1; k < plan.grams.size(); ++k)
            sql += QStringLiteral(" AND EXISTS (SELECT 1 FROM %1 G%2 WHERE G%2.GRAM = ? AND "
                                  "G%2.ID = G.ID)")
                       .arg(QLatin1String(info::gramTable))
                       .arg(k);
        return sql + QStringLiteral(" AND I.%1 CONTAINING ?").arg(QLatin1String(info::foldedText));
    }
    QString sql = QStringLiteral("SELECT %1 FROM %2 I LEFT JOIN %3 T ON T.%4 = I.%5 WHERE T.%4 IS "
                                 "NOT NULL")
                      .arg(columns, QLatin1String(info::table), QLatin1String(storedfile::table),
                           QLatin1String(storedfile::id), QLatin1String(info::id));
    if (filtered)
        sql += QStringLiteral(" AND I.%1 CONTAINING ?").arg(QLatin1String(info::foldedText));
    return sql;
}

QString withoutInfo(const QString& columns, bool filtered) {
    QString sql =
        QStringLiteral("SELECT %1 FROM %2 T WHERE ").arg(columns, QLatin1String(storedfile::table));
    if (filtered)
        sql += QStringLiteral("T.%1 CONTAINING ? AND ").arg(QLatin1String(storedfile::title));
    sql +=
        QStringLiteral("NOT EXISTS (SELECT 1 FROM %1 I WHERE I.%2 = T.%3%4)")
            .arg(QLatin1String(info::table), QLatin1String(info::id), QLatin1String(storedfile::id),
                 filtered
                     ? QStringLiteral(" AND I.%1 IS NOT NULL").arg(QLatin1String(info::foldedText))
                     : QString());
    return sql;
}

QString nullOf(ListColumn column) {
    return QStringLiteral("CAST(NULL AS TYPE OF COLUMN %1.%2) AS %2")
        .arg(QLatin1String(info::table), infoColumn(column));
}

} // namespace

QString select(const ListView& view, bool info, bool filtered, const FilterPlan& plan) {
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
    const QString base = QStringLiteral("T.%1, T.%2, T.%3")
                             .arg(QLatin1String(storedfile::id), QLatin1String(storedfile::title),
                                  QLatin1String(storedfile::file));
    QString known = base, unknown = base;
    for (ListColumn column : view.extras) {
        if (column == ListColumn::Title) continue;
        known += QStringLiteral(", I.") + infoColumn(column);
        unknown += QStringLiteral(", ") + nullOf(column);
    }
    QString first = withInfo(known, filtered, plan), second = withoutInfo(unknown, filtered);
    const bool both = !filtered || plan.unknownRows;
    if (!view.sortBy) return both ? first + QStringLiteral(" UNION ALL ") + second : first;
    const ListColumn by = *view.sortBy;
    const QString direction = view.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
    // The key as an index of the info table holds it (info.sql), so that the first screen comes
    // from walking it; ties come in the index's order. Through a filter the matches are sorted
    // instead, ties by ID: walking the index would read every row to find a rare text.
    QString key = by == ListColumn::Artist || by == ListColumn::Album
                      ? QStringLiteral("LOWER(I.%1)").arg(infoColumn(by))
                      : QStringLiteral("I.") + infoColumn(by);
    QString order = key + direction;
    if (filtered) {
        const bool number =
            by == ListColumn::Length || by == ListColumn::Size || by == ListColumn::Stored;
        order = (number ? QStringLiteral("(%1) + 0") : QStringLiteral("(%1) || ''")).arg(key);
        if (by == ListColumn::Stored)
            order = QStringLiteral("DATEDIFF(MILLISECOND FROM TIMESTAMP "
                                   "'1970-01-01 00:00' TO %1)")
                        .arg(key);
        order +=
            direction + QStringLiteral(", T.%1").arg(QLatin1String(storedfile::id)) + direction;
    }
    first = QStringLiteral("SELECT * FROM (%1 ORDER BY %2)").arg(first, order);
    if (!both) return first;
    // The rows without info know only their title: ordered by it, after the others.
    if (by == ListColumn::Title)
        second = QStringLiteral("SELECT * FROM (%1 ORDER BY LOWER(T.%2)%3, T.%4%3)")
                     .arg(second, QLatin1String(storedfile::title), direction,
                          QLatin1String(storedfile::id));
    return first + QStringLiteral(" UNION ALL ") + second;
}

QString totals(bool info, bool filtered, const FilterPlan& plan) {
    if (!info)
        return QStringLiteral("SELECT COUNT(*), CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), 0, 0 "
                              "FROM %1%2")
            .arg(
                QLatin1String(storedfile::table),
                filtered
                    ? QStringLiteral(" WHERE %1 CONTAINING ?").arg(QLatin1String(storedfile::title))
                    : QString());
    const QString sums = QStringLiteral("SUM(%1), SUM(%2), COUNT(%1), COUNT(%2)")
                             .arg(QLatin1String(info::size), QLatin1String(info::lengthMs));
    // Every info row has its stored-file row: they change in one transaction.
    if (!filtered)
        return QStringLiteral("SELECT (SELECT COUNT(*) FROM %1), %2, COUNT(%4) FROM %3")
            .arg(QLatin1String(storedfile::table), sums, QLatin1String(info::table),
                 QLatin1String(info::foldedText));
    const QString known =
        QStringLiteral("I.%1, I.%2").arg(QLatin1String(info::size), QLatin1String(info::lengthMs));
    const QString unknown =
        nullOf(ListColumn::Size) + QStringLiteral(", ") + nullOf(ListColumn::Length);
    const QString first = withInfo(known, true, plan);
    if (!plan.unknownRows) return QStringLiteral("SELECT COUNT(*), %1 FROM (%2)").arg(sums, first);
    return QStringLiteral("SELECT COUNT(*), %1 FROM (%2 UNION ALL %3)")
        .arg(sums, first, withoutInfo(unknown, true));
}

std::vector<QVariant> parameters(const QString& text, bool info, const FilterPlan& plan) {
    if (text.isEmpty()) return {};
    if (!info) return {text};
    std::vector<QVariant> out(plan.grams.begin(), plan.grams.end());
    out.push_back(info::folded(text));
    if (plan.unknownRows) out.push_back(text);
    return out;
}

std::vector<QByteArray> grams(const QString& foldedText) {
    const QByteArray bytes = foldedText.toUtf8();
    std::vector<QByteArray> out;
    for (qsizetype i = 0; i + 3 <= bytes.size(); ++i) {
        QByteArray gram = bytes.sliced(i, 3);
        if (std::find(out.begin(), out.end(), gram) == out.end()) out.push_back(std::move(gram));
    }
    return out;
}

QString gramCount() {
    return QStringLiteral("SELECT COUNT(*) FROM (SELECT FIRST (?) ID FROM %1 WHERE GRAM = ?)")
        .arg(QLatin1String(info::gramTable));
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
