#pragma once

#include "BenchUtil.h"

#include <QSqlDatabase>

// The two ways to a stored file the benchmarks compare: our window, and Qt's QIBASE driver.
// Each runs in a child process of its own; folders hold one embedded "test.gdb" each.
namespace bench {

// Creates the database in the folder the way the window does on first run; nothing stored.
Figures createWithWindow(const QString& folder);

// Stores a file through the window's button path and commits. Figures: seconds (store and
// commit), commit_ms, stall_ms (longest gap between 10 ms timer ticks during the store),
// rss_before_kib, hwm_kib, stored (bytes the BLOB holds afterwards), id (the new row's ID).
Figures storeWithWindow(const QString& folder, const QString& file);

// The folder's database through the QIBASE driver, as connection "bench"; throws on failure.
QSqlDatabase openQtDatabase(const QString& folder);

} // namespace bench
