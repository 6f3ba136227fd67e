#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace db {

// The most bytes of one file name (NAME_MAX of Linux's file systems).
inline constexpr int maxNameBytes = 255;

// File names for rows (ID, title) saved into one folder, in the rows' order. Each is a name,
// never a path: "/" and NUL become "_"; what is then empty, "." or ".." (or only blanks)
// becomes "untitled-<ID>"; a name over maxNameBytes of UTF-8 is cut at a character boundary,
// its extension kept. Names equal byte for byte, as the file system compares them, get
// " (2)", " (3)"… before the extension in row order; such a name never takes another row's
// own name. Pure: touches no file.
QStringList exportNames(const std::vector<std::pair<qint64, QString>>& rows);

} // namespace db
