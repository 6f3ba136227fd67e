#pragma once

#include "BenchUtil.h"

#include "db/Settings.h"

#include <QSqlDatabase>

// The child processes' measurements. The program's side calls its transfer unit directly
// (db::storeFile, db::saveBlob) or, for stalls and memory, drives the real window; the others
// are the raw client loop (RawClient.h) and Qt's QIBASE driver. Folders hold one embedded
// "test.gdb" each; where settings are given, their database on a server is used instead (the
// folder is then only the current one).
namespace bench {

// Creates settings.database, "host/port:path" of a server, with the program's own creation
// script, as SYSDBA with settings.password; nothing stored.
Figures createServerDatabase(const db::Settings& settings);

// Creates the database in the folder with the program's own creation script; nothing stored.
Figures createDatabase(const QString& folder);

// Creates the database if needed and adds count rows titled "title 000000.mp3" on, BLOBs null,
// through the window's query on this thread (one prepared INSERT per row), then commits.
// Figures: seconds.
Figures fillTitles(const QString& folder, int count, const db::Settings& settings = {});

// db::storeFile, then the commit. Figures: seconds, rss_before_kib, hwm_kib, stored, id.
Figures storeProgram(const QString& folder, const QString& file, const db::Settings& settings = {});
// db::saveBlob (Synced) of the row with the ID. Figures: seconds, rss_before_kib, hwm_kib.
Figures saveProgram(const QString& folder, int id, const QString& output,
                    const db::Settings& settings = {});

// The same through the raw client loop; storeRaw adds page_size and forced_writes.
Figures storeRaw(const QString& folder, const QString& file, const db::Settings& settings = {});
Figures saveRaw(const QString& folder, int id, const QString& output,
                const db::Settings& settings = {});

// The whole file bound as one QByteArray; the BLOB read whole and written with fsync.
Figures storeQt(const QString& folder, const QString& file);
Figures saveQt(const QString& folder, int id, const QString& output);

// The real window stores file, saves the new row to output and commits with "Close", while a
// 10 ms timer on the GUI thread measures the longest gap between ticks of each phase.
// Figures: seconds (the store), {store,save,commit}_stall_ms, {store,save,commit}_ms,
// idle_rss_kib, {store,save}_added_kib (peak during the phase less the idle window's RSS).
Figures windowRun(const QString& folder, const QString& file, const QString& output);

// The folder's database through the QIBASE driver, as connection "bench"; throws on failure.
QSqlDatabase openQtDatabase(const QString& folder);

} // namespace bench
