#pragma once

#include "db/ListSql.h"

namespace ui {

// The list's columns and order as the user last chose them (QSettings, under the program's
// organisation and application names); the one-column list in stored order when nothing is
// kept or what is kept is not understood.
db::ListView storedView();
void storeView(const db::ListView& view);

} // namespace ui
