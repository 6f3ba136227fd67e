#pragma once

#include "db/TransferTypes.h"

#include <QStringList>
#include <vector>

namespace db {

// The files a drop of paths stores, in order: a file as it is, a folder's regular files and
// those of its subfolders in name order. Links count only where they lead to a regular file;
// a link to a folder is never followed, so no loop is walked. A folder that cannot be listed
// is added to failures (CannotList) and the walk goes on. Touches no GUI object: it may run on
// any thread.
QStringList filesToStore(const QStringList& paths, std::vector<StoreFailure>& failures);

} // namespace db
