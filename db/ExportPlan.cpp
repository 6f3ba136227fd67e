/*
 * Plans an export: each row gets a file name from exportNames in the folder, keeps its title (or
 * that name when the title is empty), and adds to a count of paths already taken.
 */
#include "db/ExportPlan.h"

#include "db/FileNames.h"

#include <QDir>
#include <QFileInfo>

namespace db {

ExportPlan planExport(const std::vector<ExportRow>& rows, const QString& folder) {
    std::vector<std::pair<qint64, QString>> named;
    for (const ExportRow& row : rows)
        named.emplace_back(row.id, row.title);
    const QStringList names = exportNames(named);
    const QDir target(folder);
    ExportPlan plan;
    for (size_t i = 0; i < rows.size(); ++i) {
        const QString& name = names[qsizetype(i)];
        const QString path = target.filePath(name);
        plan.items.push_back({rows[i].id, rows[i].file, path});
        plan.titles << (rows[i].title.isEmpty() ? name : rows[i].title);
        const QFileInfo info(path);
        // A dangling link fails exists() but passes isSymLink(), so it still counts, as a link
        // counts as an existing file for the export.
        if (info.exists() || info.isSymLink()) ++plan.existing;
    }
    return plan;
}

} // namespace db
