#pragma once

#include "BenchUtil.h"

#include "db/Settings.h"

#include <QProcess>
#include <QSqlDatabase>
#include <netinet/in.h>
#include <sys/types.h>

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

// db::storeFile, then the commit; where the window's store would go in parts
// (db::parts::countFor on the round trip of one isc_database_info; BENCH_PARTS: that many, 0
// for one handle), db::storeFileByParts over as many writers, their attaching timed. Figures:
// seconds, rss_before_kib, hwm_kib, stored, id, parts, round_trip_ms.
Figures storeProgram(const QString& folder, const QString& file, const db::Settings& settings = {});
// db::saveBlob (Synced) of the row with the ID. Figures: seconds, rss_before_kib, hwm_kib.
Figures saveProgram(const QString& folder, int id, const QString& output,
                    const db::Settings& settings = {});

// The same through the raw client loop; storeRaw adds page_size and forced_writes.
Figures storeRaw(const QString& folder, const QString& file, const db::Settings& settings = {});
Figures saveRaw(const QString& folder, int id, const QString& output,
                const db::Settings& settings = {});

// A drop of files into a fresh database. The program: the round trip of one isc_database_info
// on the attached connection picks db::Writers::countFor writers (BENCH_DROP_WRITERS: that
// many instead); db::storeFilesSideBySide over them, or db::storeFiles on the one attachment
// when none, then db::commitTogether. The raw loop: the files one after another on one handle
// in one transaction, then the commit. Figures: seconds, hwm_kib, stored (all the rows' bytes),
// and for the program writers and round_trip_ms.
Figures storeDropProgram(const QString& folder, const QStringList& files,
                         const db::Settings& settings);
Figures storeDropRaw(const QString& folder, const QStringList& files, const db::Settings& settings);

// An export's rows: the regular files of sources, in name order, stored by db::storeFiles and
// committed. Figures: seconds, rows, stored (all the rows' bytes).
Figures fillExport(const QString& folder, const QString& sources, const db::Settings& settings);
// Every row of the list query saved into output, named as the window names them. The program:
// db::exportBlobs (Replace, each file synced) reading side by side on db::Lanes made afresh
// (db::Lanes::defaultCount; how many join follows the round trip, as the window's do), their
// attaching timed, their detaching not. The raw loop: raw::exportAll, each file synced and
// renamed as the program's (BENCH_EXPORT_RAW_SYNC=0: not synced). Figures: seconds, hwm_kib, files,
// and for the program round_trip_ms (one isc_database_info) and lanes (the attachments of this
// process besides its own at the end).
Figures exportProgram(const QString& folder, const QString& output, const db::Settings& settings);
Figures exportRaw(const QString& folder, const QString& output, const db::Settings& settings);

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

// ---- A private server on 127.0.0.1 and the latency proxy, for the programs that measure over TCP

// 127.0.0.1:port.
sockaddr_in loopback(int port);
// A port of 127.0.0.1 free at this moment, or 0.
int freePort();
// Whether something listens on 127.0.0.1:port (a bind beside it fails), without connecting.
bool listening(int port);
// The source tree, where tests/server/start.sh and bench/latency-proxy.py are found.
QString sourceDir();
// BENCH_PROXY if set, else bench/latency-proxy.py.
QString proxyScript();
// "127.0.0.1/port:file", a database on the server.
QString serverPath(int port, const QString& file);
// Runs a script with bash; whether it succeeded (its output printed when not).
bool runScript(const QString& script, const QStringList& arguments, int timeoutSeconds);
// On SIGINT, SIGTERM, SIGHUP and SIGABRT the running server and proxies are stopped first.
void stopOnSignals();

// The private server of tests/server/start.sh in a folder; stopped by stop.sh when this goes.
class PrivateServer {
public:
    explicit PrivateServer(const QString& folder) : m_folder(folder) {}
    ~PrivateServer() { stop(); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool start();
    void stop();

    pid_t pid = 0;
    int port = 0;
    QString password, data;

private:
    QString m_folder;
    bool m_started = false;
};

// latency-proxy.py in front of a port of 127.0.0.1, stopped by its PID when this goes. The slot
// (1 to 4) is where stopOnSignals() finds its PID.
class Proxy {
public:
    Proxy(const QString& script, int slot) : m_script(script), m_slot(slot) {}
    ~Proxy() { stop(); }

    enum class Cap { PerConnection, Shared };
    // Listens on a free port and passes on to target, mbit (when above 0) capping the rate each
    // way of each connection, or with Cap::Shared of all of them together as one link; false
    // when it does not come up.
    bool start(int target, int delayMs, int mbit = 0, Cap cap = Cap::PerConnection);
    void stop();

    int port = 0;

private:
    QString m_script;
    int m_slot;
    QProcess m_process;
};

} // namespace bench
