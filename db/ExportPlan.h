#pragma once

#include "db/Export.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace db {

// One row to export as the list holds it: ID, title and BLOB (nothing: an empty file).
struct ExportRow {
    qint64 id = 0;
    QString title;
    std::optional<BlobId> file;
};

// An export of rows into one folder: an item each, named by its title made safe (exportNames);
// the titles that name them in the progress and the failures (the file's name for an empty
// title); and how many of those names are taken in the folder already, a link counted as a file.
struct ExportPlan {
    std::vector<ExportItem> items;
    QStringList titles;
    int existing = 0;
};
ExportPlan planExport(const std::vector<ExportRow>& rows, const QString& folder);

} // namespace db
