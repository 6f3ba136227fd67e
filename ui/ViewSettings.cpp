/*
 * Saves and restores the list's extra columns and sort order in QSettings, using one name table in
 * both directions. storedView drops unknown names, the title column and repeated names. It keeps a
 * sort only when it is on the title or on a shown extra column. storeView writes the extras in
 * order, and writes an empty string when there is no sort.
 */
#include "ui/ViewSettings.h"

#include <QSettings>
#include <QStringList>

namespace ui {

namespace {

// These names are what settings hold; renaming one makes views stored earlier lose that column.
constexpr std::pair<db::ListColumn, const char*> kNames[] = {
    {db::ListColumn::Title, "title"},   {db::ListColumn::Length, "length"},
    {db::ListColumn::Size, "size"},     {db::ListColumn::Format, "format"},
    {db::ListColumn::Artist, "artist"}, {db::ListColumn::Album, "album"},
    {db::ListColumn::Stored, "stored"}};

const char* nameOf(db::ListColumn column) {
    for (const auto& [c, name] : kNames)
        if (c == column) return name;
    // No entry in kNames is empty, so a column missing from the table is stored under a name that
    // columnNamed rejects on reading.
    return "";
}

std::optional<db::ListColumn> columnNamed(const QString& text) {
    for (const auto& [c, name] : kNames)
        if (text == QLatin1String(name)) return c;
    return std::nullopt;
}

} // namespace

db::ListView storedView() {
    const QSettings settings;
    db::ListView view;
    // A missing key yields an empty list, and so no extra columns.
    for (const QString& name : settings.value(QStringLiteral("list/columns")).toStringList()) {
        const auto column = columnNamed(name);
        // For example, ["length", "title", "length", "foo"] gives extras {Length}.
        if (column && column != db::ListColumn::Title &&
            std::find(view.extras.begin(), view.extras.end(), *column) == view.extras.end())
            view.extras.push_back(*column);
    }
    const auto sortBy = columnNamed(settings.value(QStringLiteral("list/sortBy")).toString());
    // Only by a column shown, as the menu offers.
    if (sortBy &&
        (sortBy == db::ListColumn::Title ||
         std::find(view.extras.begin(), view.extras.end(), *sortBy) != view.extras.end())) {
        // The direction is read only with an accepted sort; otherwise the default view's order
        // stays.
        view.sortBy = sortBy;
        view.descending = settings.value(QStringLiteral("list/descending")).toBool();
    }
    return view;
}

void storeView(const db::ListView& view) {
    QSettings settings;
    QStringList names;
    for (db::ListColumn column : view.extras)
        names << QLatin1String(nameOf(column));
    settings.setValue(QStringLiteral("list/columns"), names);
    settings.setValue(QStringLiteral("list/sortBy"),
                      view.sortBy ? QString::fromLatin1(nameOf(*view.sortBy)) : QString());
    settings.setValue(QStringLiteral("list/descending"), view.descending);
}

} // namespace ui
