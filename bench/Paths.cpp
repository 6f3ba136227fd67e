/*
 * Holds the measurement bodies that benchmark children run, one per path: the program's database
 * components without the window, the whole window driven by button clicks, a raw client loop, and
 * Qt's QIBASE driver. Each gathers any untimed setup first, times only the work itself, and
 * returns Figures with seconds and memory readings, often adding CPU time and disk blocks;
 * read-backs happen after the clock has stopped. A second part runs a private database server
 * through shell scripts and latency proxies through python3. It records their PIDs in a table that
 * a signal handler uses to stop them if the benchmark is interrupted.
 */
#include "Paths.h"

#include "RawClient.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/FileNames.h"
#include "db/Lanes.h"
#include "db/PartStore.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Writers.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

namespace {

namespace row = db::storedfile;

// The embedded database's file name in a folder, used when the settings name no database.
const QString kDatabase = QStringLiteral("test.gdb");

// The process's CPU time and the blocks it read and wrote, to tell the program's own cost
// from the disk's.
struct Usage {
    double cpu = 0;
    long in = 0, out = 0;
    static Usage now() {
        rusage use{};
        ::getrusage(RUSAGE_SELF, &use);
        // cpuMs gives milliseconds, so cpu is held in seconds; ru_inblock and ru_oublock count
        // filesystem blocks.
        return {cpuMs(use) / 1e3, use.ru_inblock, use.ru_oublock};
    }
};

// Adds the differences since before. 2048 blocks of 512 bytes make one MiB, so 20480 blocks
// written give a written_mib of 10.0.
void addUsage(QMap<QString, QString>& figures, const Usage& before) {
    const Usage after = Usage::now();
    figures.insert(QStringLiteral("cpu_s"), QString::number(after.cpu - before.cpu, 'f', 2));
    // Blocks of 512 bytes.
    figures.insert(QStringLiteral("read_mib"),
                   QString::number((after.in - before.in) / 2048.0, 'f', 1));
    figures.insert(QStringLiteral("written_mib"),
                   QString::number((after.out - before.out) / 2048.0, 'f', 1));
}

// What every measurement tells: its time, and the memory before it and at its peak.
Figures spent(double seconds, qint64 rssBefore, qint64 hwm) {
    // seconds keeps four decimals; the memory figures stay whole KiB.
    return {{QStringLiteral("seconds"), num(seconds, 4)},
            {QStringLiteral("rss_before_kib"), QString::number(rssBefore)},
            {QStringLiteral("hwm_kib"), QString::number(hwm)}};
}

// The program's components without the window: what its store and save jobs run on.
struct Components {
    // Members are built in declaration order: the transaction needs the connection, the script
    // needs both, and the query needs the transaction, so this order must not change.
    db::Connection connection;
    db::Transaction transaction{connection};
    db::Script script{connection, transaction};
    db::Query query{transaction};

    Components(const QString& folder, const db::Settings& settings) {
        // Sets the working folder first, because the existence check in beforeConnect resolves a
        // relative database name against it.
        QDir::setCurrent(folder);
        connection.setParams(settings.connectionParams());
        // A local database file that does not exist yet is created with the script, whose text is
        // set on the next line, before the query is opened.
        connection.beforeConnect = [this](db::Connection& c) {
            if (c.isLocal() && !QFileInfo::exists(c.databaseName())) script.createDatabase();
        };
        script.setText(db::Script::creationScript());
        query.setSql(QLatin1String(row::selectSql));
        // The list's query is open from construction on, so rowOf and the store functions can use
        // it at once.
        query.open();
    }
    // The row with the ID, -1 when none.
    int rowOf(int id) {
        // Fetches everything first, then scans linearly; if IDs repeat, the first match wins.
        query.fetchAll();
        const int column = query.columnIndex(QLatin1String(row::id));
        for (int r = 0; r < query.rowCount(); ++r)
            if (query.value(r, column).toInt() == id) return r;
        return -1;
    }
};

// The raw loop's attachment to the same database.
raw::Login loginOf(const QString& folder, const db::Settings& settings) {
    // An empty database setting means the folder's embedded file, given by absolute path; any
    // other value, such as a server path, is passed on as it is.
    return {settings.database.isEmpty() ? QDir(folder).absoluteFilePath(kDatabase)
                                        : settings.database,
            settings.user, settings.password};
}

} // namespace

Figures createServerDatabase(const db::Settings& settings) {
    db::Connection connection;
    // "host/port:path" as a plain path: the script's CREATE DATABASE then names the server.
    connection.setParams(
        {QStringLiteral("PATH=") + settings.database, QStringLiteral("USER NAME=") + settings.user,
         QStringLiteral("PASSWORD=") + settings.password, QStringLiteral("SERVER=localhost")});
    db::Transaction transaction(connection);
    db::Script script(connection, transaction);
    script.setText(db::Script::creationScript());
    script.execute();
    transaction.commit();
    return {{QStringLiteral("created"), QStringLiteral("1")}};
}

Figures createDatabase(const QString& folder) {
    // Building the components creates a missing database through beforeConnect; the commit ends
    // the transaction that the list's query opened.
    Components c(folder, {});
    c.transaction.commit();
    return {{QStringLiteral("created"), QStringLiteral("1")}};
}

Figures fillTitles(const QString& folder, int count, const db::Settings& settings) {
    QDir::setCurrent(folder);
    // The window is built with the given settings, but it is never shown.
    TfrmSonacrate w{settings};
    // Filled straight through the window's query, on this thread: no job runs.
    db::Query& q = w.qmp3;
    q.open();
    const int id = q.columnIndex(QLatin1String(row::id));
    const int title = q.columnIndex(QLatin1String(row::title));
    QElapsedTimer clock;
    clock.start();
    // One prepared INSERT, executed per row; BLOBs stay null.
    for (int i = 0; i < count; ++i) {
        q.insert();
        q.setValue(id, 1);
        // Titles are zero-padded to six digits: i = 42 gives "title 000042.mp3".
        q.setValue(title, QStringLiteral("title %1.mp3").arg(i, 6, 10, QLatin1Char('0')));
        q.post();
    }
    w.IB_Transaction.commit();
    // The time covers every insert and the commit.
    return {{QStringLiteral("seconds"), num(clock.nsecsElapsed() / 1e9, 2)}};
}

Figures storeProgram(const QString& folder, const QString& file, const db::Settings& settings) {
    Components c(folder, settings);
    // As the window's store decides: parts over writers where the link is slow and the file big.
    QElapsedTimer trip;
    trip.start();
    // The time of this one pageSize() call is taken as the link's round trip, which countFor
    // weighs.
    c.connection.pageSize();
    const qint64 roundTrip = trip.nsecsElapsed();
    bool forced = false;
    const int wanted = qEnvironmentVariableIntValue("BENCH_PARTS", &forced);
    // A BENCH_PARTS value of 0 or more forces the count; an unset, non-numeric or negative one
    // falls back. Then a local database always stores in one piece, and a server one takes
    // countFor's answer for the file size and the round trip.
    const int parts = forced && wanted >= 0 ? wanted
                      : c.connection.isLocal()
                          ? 0
                          : db::parts::countFor(QFileInfo(file).size(), roundTrip);
    // Memory and usage are read before the clock starts, so setup is not counted.
    const qint64 rssBefore = currentRssKiB();
    const Usage usage = Usage::now();
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<db::Writers> writers;
    db::Outcome outcome;
    if (parts > 0) {
        // Their attaching and the parts table's check are the store's.
        writers = std::make_unique<db::Writers>(c.connection.params(), parts);
        std::optional<bool> allowed;
        outcome = db::storeFileByParts(c.query, *writers, parts, file, allowed);
    } else {
        outcome = db::storeFile(c.query, file);
    }
    // Any outcome other than Finished ends the child with an error, so the parent records a failed
    // run instead of a time.
    if (outcome != db::Outcome::Finished) throw db::Error(QStringLiteral("store cancelled"));
    c.transaction.commit();
    // The clock stops after the commit, so seconds includes it. The writers are released only
    // afterwards, outside the time.
    const qint64 elapsed = clock.nsecsElapsed();
    writers.reset();
    // The writers are gone by now, but VmHWM still holds their peak.
    const qint64 hwm = peakRssKiB();
    Figures used;
    addUsage(used, usage);

    // Read back outside the clock: the new row's ID and its BLOB's length.
    c.query.open();
    c.query.fetchAll();
    int id = -1;
    qint64 length = 0;
    const int idColumn = c.query.columnIndex(QLatin1String(row::id));
    const int fileColumn = c.query.columnIndex(QLatin1String(row::file));
    // The row with the largest ID is taken as the new one: IDs 1, 7 and 3 give id 7 and that row's
    // length. An empty table leaves id at -1 and stored at 0.
    for (int r = 0; r < c.query.rowCount(); ++r)
        if (c.query.value(r, idColumn).toInt() > id) {
            id = c.query.value(r, idColumn).toInt();
            const auto blob = c.query.blobId(r, fileColumn);
            length = blob ? db::BlobReader(c.transaction, *blob).totalLength() : 0;
        }
    // Inserting a map overwrites equal keys, so spent's figures join the usage figures.
    used.insert(spent(elapsed / 1e9, rssBefore, hwm));
    used.insert({{QStringLiteral("stored"), QString::number(length)},
                 {QStringLiteral("id"), QString::number(id)},
                 {QStringLiteral("parts"), QString::number(parts)},
                 {QStringLiteral("round_trip_ms"), num(roundTrip / 1e6, 1)}});
    return used;
}

Figures storeDropProgram(const QString& folder, const QStringList& files,
                         const db::Settings& settings) {
    Components c(folder, settings);
    QElapsedTimer trip;
    trip.start();
    c.connection.pageSize();
    const qint64 roundTrip = trip.nsecsElapsed();
    bool forced = false;
    const int wanted = qEnvironmentVariableIntValue("BENCH_DROP_WRITERS", &forced);
    // A BENCH_DROP_WRITERS value of 0 or more forces the count; otherwise countFor weighs the
    // number of files and the round trip. With a count of 0, the files are stored one after
    // another on the list's query.
    const int count =
        forced && wanted >= 0 ? wanted : db::Writers::countFor(int(files.size()), roundTrip);
    const qint64 rssBefore = currentRssKiB();
    const Usage usage = Usage::now();
    std::vector<db::StoreFailure> failures;
    QElapsedTimer clock;
    clock.start();
    // The writers are built inside the timed part, so their attaching counts, even when the count
    // is 0.
    db::Writers writers(c.connection.params(), count);
    std::vector<bool> stored;
    db::Progress progress;
    const db::Outcome outcome =
        count > 0 ? db::storeFilesSideBySide(writers, files, {}, &progress, failures, stored)
                  : db::storeFiles(c.query, files, {}, &progress, failures);
    if (outcome != db::Outcome::Finished) throw db::Error(QStringLiteral("drop cancelled"));
    // Only the first failure's path and error reach the message.
    if (!failures.empty())
        throw db::Error(failures.front().path + QStringLiteral(": ") +
                        failures.front().error.text());
    // The clock stops only after this commit of the main transaction and the writers.
    db::commitTogether(c.transaction, &writers);
    const qint64 elapsed = clock.nsecsElapsed();
    const qint64 hwm = peakRssKiB();
    Figures used;
    addUsage(used, usage);

    // Read back outside the clock: every row's BLOB length, in a fresh snapshot.
    c.query.open();
    c.query.fetchAll();
    // stored sums the BLOB lengths of every row in the table, including rows stored before this
    // run.
    qint64 length = 0;
    const int fileColumn = c.query.columnIndex(QLatin1String(row::file));
    for (int r = 0; r < c.query.rowCount(); ++r)
        if (const auto blob = c.query.blobId(r, fileColumn))
            length += db::BlobReader(c.transaction, *blob).totalLength();
    used.insert(spent(elapsed / 1e9, rssBefore, hwm));
    used.insert({{QStringLiteral("stored"), QString::number(length)},
                 {QStringLiteral("rows"), QString::number(c.query.rowCount())},
                 {QStringLiteral("writers"), QString::number(count)},
                 {QStringLiteral("round_trip_ms"), num(roundTrip / 1e6, 2)}});
    return used;
}

Figures storeDropRaw(const QString& folder, const QStringList& files,
                     const db::Settings& settings) {
    const qint64 rssBefore = currentRssKiB();
    const Usage usage = Usage::now();
    // The raw client reports its own seconds and bytes; usage and memory bracket the whole call,
    // attaching included.
    const raw::Timing t = raw::storeAll(loginOf(folder, settings), files);
    Figures used;
    addUsage(used, usage);
    used.insert(spent(t.seconds, rssBefore, peakRssKiB()));
    used.insert({{QStringLiteral("stored"), QString::number(t.bytes)}});
    return used;
}

Figures fillExport(const QString& folder, const QString& sources, const db::Settings& settings) {
    Components c(folder, settings);
    std::vector<db::StoreFailure> failures;
    // Lists the files under sources; failures found while listing also end the run, together with
    // store failures.
    const QStringList files = db::filesToStore({sources}, failures);
    QElapsedTimer clock;
    clock.start();
    // Only seconds, rows and total BLOB bytes are reported; there are no memory or usage figures.
    if (db::storeFiles(c.query, files, {}, nullptr, failures) != db::Outcome::Finished ||
        !failures.empty())
        throw db::Error(QStringLiteral("could not store the export's rows"));
    c.transaction.commit();
    const qint64 elapsed = clock.nsecsElapsed();
    c.query.open();
    c.query.fetchAll();
    qint64 length = 0;
    const int fileColumn = c.query.columnIndex(QLatin1String(row::file));
    for (int r = 0; r < c.query.rowCount(); ++r)
        if (const auto blob = c.query.blobId(r, fileColumn))
            length += db::BlobReader(c.transaction, *blob).totalLength();
    return {{QStringLiteral("seconds"), num(elapsed / 1e9, 2)},
            {QStringLiteral("rows"), QString::number(c.query.rowCount())},
            {QStringLiteral("stored"), QString::number(length)}};
}

Figures exportProgram(const QString& folder, const QString& output, const db::Settings& settings) {
    Components c(folder, settings);
    QElapsedTimer trip;
    trip.start();
    c.connection.pageSize();
    const qint64 roundTrip = trip.nsecsElapsed();
    // The list's rows as the window holds them when the export is asked for.
    c.query.fetchAll();
    const int id = c.query.columnIndex(QLatin1String(row::id));
    const int title = c.query.columnIndex(QLatin1String(row::title));
    const int file = c.query.columnIndex(QLatin1String(row::file));
    std::vector<std::pair<qint64, QString>> rows;
    for (int r = 0; r < c.query.rowCount(); ++r)
        rows.emplace_back(c.query.value(r, id).toLongLong(), c.query.value(r, title).toString());
    // names is indexed by row below, so exportNames must return one name for each row.
    const QStringList names = db::exportNames(rows);
    std::vector<db::ExportItem> items;
    for (int r = 0; r < c.query.rowCount(); ++r)
        items.push_back(
            {rows[size_t(r)].first, c.query.blobId(r, file), QDir(output).filePath(names[r])});
    const qint64 rssBefore = currentRssKiB();
    const Usage usage = Usage::now();
    std::vector<db::StoreFailure> failures;
    db::Progress progress;
    QElapsedTimer clock;
    clock.start();
    // The lanes attach inside the timed part, with their default count.
    auto lanes = std::make_unique<db::Lanes>(c.connection.params(), db::Lanes::defaultCount);
    const db::Outcome outcome =
        db::exportBlobs(c.transaction, items, {}, &progress, db::ExistingPolicy::Replace, failures,
                        db::SideReads{lanes.get(), 0});
    // Time, peak and usage are taken right after the export, before the outcome is checked.
    const qint64 elapsed = clock.nsecsElapsed();
    const qint64 hwm = peakRssKiB();
    Figures used;
    addUsage(used, usage);
    if (outcome != db::Outcome::Finished) throw db::Error(QStringLiteral("export cancelled"));
    if (!failures.empty())
        throw db::Error(failures.front().path + QStringLiteral(": ") +
                        failures.front().error.text());
    // The lanes that attached are still there: the server counts them.
    QString lanesAttached = QStringLiteral("?");
    try {
        db::Query attached(c.transaction);
        // Counts the server's attachments for this process's PID, leaving out the one running this
        // query; three attached lanes give 3. "?" stays when the query throws or returns other
        // than one row.
        attached.setSql(QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE "
                                       "MON$REMOTE_PID = ? AND MON$ATTACHMENT_ID <> "
                                       "CURRENT_CONNECTION"));
        attached.setParameters({QVariant(qint64(::getpid()))});
        attached.open();
        attached.fetchAll();
        if (attached.rowCount() == 1) lanesAttached = attached.value(0, 0).toString();
        attached.close();
    } catch (const db::Error&) {
        // Only a figure: the export itself went through.
    }
    // The lanes are released only after they are counted, so they are still attached when the
    // server counts them.
    lanes.reset();
    used.insert(spent(elapsed / 1e9, rssBefore, hwm));
    used.insert({{QStringLiteral("files"), QString::number(items.size())},
                 {QStringLiteral("lanes"), lanesAttached},
                 {QStringLiteral("round_trip_ms"), num(roundTrip / 1e6, 2)}});
    return used;
}

Figures exportRaw(const QString& folder, const QString& output, const db::Settings& settings) {
    const qint64 rssBefore = currentRssKiB();
    const Usage usage = Usage::now();
    // Synced as the program's files are, unless BENCH_EXPORT_RAW_SYNC=0.
    const raw::Timing t = raw::exportAll(loginOf(folder, settings), output,
                                         qEnvironmentVariable("BENCH_EXPORT_RAW_SYNC") != "0");
    Figures used;
    addUsage(used, usage);
    used.insert(spent(t.seconds, rssBefore, peakRssKiB()));
    used.insert({{QStringLiteral("stored"), QString::number(t.bytes)}});
    return used;
}

Figures saveProgram(const QString& folder, int id, const QString& output,
                    const db::Settings& settings) {
    Components c(folder, settings);
    // The row is found before the clock starts; an unknown ID ends the child with an error.
    const int r = c.rowOf(id);
    if (r < 0) throw db::Error(QStringLiteral("no row with ID %1").arg(id));
    const auto blob = c.query.blobId(r, c.query.columnIndex(QLatin1String(row::file)));
    const qint64 rssBefore = currentRssKiB();
    QElapsedTimer clock;
    clock.start();
    // As the window's saves: over a server side by side on extra attachments, which the first
    // save makes (their attaching is timed too). BENCH_SIDE_LANES=0: one handle, as before.
    std::unique_ptr<db::Lanes> lanes;
    if (!c.connection.isLocal() && qEnvironmentVariable("BENCH_SIDE_LANES") != "0")
        lanes = std::make_unique<db::Lanes>(c.connection.params(), db::Lanes::defaultCount);
    // Synced durability. lanes is null for a local database or with BENCH_SIDE_LANES=0, and then
    // the save uses one handle.
    if (db::saveBlob(c.transaction, blob, output, {}, nullptr, db::Durability::Synced,
                     {lanes.get(), id}) != db::Outcome::Finished)
        throw db::Error(QStringLiteral("save cancelled"));
    const qint64 elapsed = clock.nsecsElapsed();
    // Only time and memory are reported; there are no usage figures.
    return spent(elapsed / 1e9, rssBefore, peakRssKiB());
}

Figures storeRaw(const QString& folder, const QString& file, const db::Settings& settings) {
    const qint64 rssBefore = currentRssKiB();
    // The blocks also over the attachment and the read-back; the CPU over the timed part, as
    // the program's.
    const Usage usage = Usage::now();
    const raw::Timing t = raw::store(loginOf(folder, settings), file);
    Figures used;
    addUsage(used, usage);
    // The raw client's own CPU time replaces the cpu_s from addUsage, which also covered attaching
    // and reading back.
    used.insert(QStringLiteral("cpu_s"), QString::number(t.cpu, 'f', 2));
    used.insert(spent(t.seconds, rssBefore, peakRssKiB()));
    used.insert({{QStringLiteral("stored"), QString::number(t.bytes)},
                 {QStringLiteral("page_size"), QString::number(t.pageSize)},
                 {QStringLiteral("forced_writes"), QString::number(t.forcedWrites)},
                 {QStringLiteral("blob_type"),
                  t.stream ? QStringLiteral("stream") : QStringLiteral("segmented")}});
    return used;
}

Figures saveRaw(const QString& folder, int id, const QString& output,
                const db::Settings& settings) {
    const qint64 rssBefore = currentRssKiB();
    // Only time and memory; the raw client times its own part.
    const raw::Timing t = raw::save(loginOf(folder, settings), id, output);
    return spent(t.seconds, rssBefore, peakRssKiB());
}

Figures storeQt(const QString& folder, const QString& path) {
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(folder);
        const qint64 rssBefore = currentRssKiB();
        QElapsedTimer clock;
        // The clock covers reading the whole file into memory, the insert and the commit.
        clock.start();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw db::Error(QStringLiteral("cannot open ") + path);
        const QByteArray bytes = file.readAll();
        if (!db.transaction()) throw db::Error(db.lastError().text());
        {
            QSqlQuery insert(db);
            if (!insert.prepare(
                    QStringLiteral("INSERT INTO TEST (ID, MP3TITLE, MP3FILE) VALUES (?, ?, ?)")))
                throw db::Error(insert.lastError().text());
            insert.addBindValue(1);
            insert.addBindValue(QFileInfo(path).fileName());
            insert.addBindValue(bytes);
            if (!insert.exec()) throw db::Error(insert.lastError().text());
        }
        if (!db.commit()) throw db::Error(db.lastError().text());
        const qint64 elapsed = clock.nsecsElapsed();
        const qint64 hwm = peakRssKiB();
        QSqlQuery check(QStringLiteral("SELECT OCTET_LENGTH(MP3FILE) FROM TEST"), db);
        // Reads the length of the first row's BLOB back; -1 when the table has no row.
        const qint64 stored = check.next() ? check.value(0).toLongLong() : -1;
        figures = spent(elapsed / 1e9, rssBefore, hwm);
        figures.insert({{QStringLiteral("stored"), QString::number(stored)}});
    }
    // Removing "bench" lets a later openQtDatabase in the same process add it again.
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

Figures saveQt(const QString& folder, int id, const QString& output) {
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(folder);
        const qint64 rssBefore = currentRssKiB();
        QElapsedTimer clock;
        clock.start();
        QByteArray bytes;
        {
            QSqlQuery select(db);
            if (!select.prepare(QStringLiteral("SELECT MP3FILE FROM TEST WHERE ID=?")))
                throw db::Error(select.lastError().text());
            select.addBindValue(id);
            // A missing row makes next() false, which ends the child with an error.
            if (!select.exec() || !select.next())
                throw db::Error(QStringLiteral("select: ") + select.lastError().text());
            bytes = select.value(0).toByteArray();
        }
        QFile file(output);
        // Flush and then fsync, so the time includes getting the bytes to disk; a short write also
        // fails the run.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
            throw db::Error(QStringLiteral("cannot write ") + output);
        file.close();
        const qint64 elapsed = clock.nsecsElapsed();
        figures = spent(elapsed / 1e9, rssBefore, peakRssKiB());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

Figures windowRun(const QString& folder, const QString& file, const QString& output) {
    QDir::setCurrent(folder);
    auto w = std::make_unique<TfrmSonacrate>(db::Settings{});
    // As the tests' window: an unexpected close question answers Cancel and says so.
    w->askKeepFiles = [] {
        std::fprintf(stderr, "unexpected question\n");
        return QMessageBox::Cancel;
    };
    // Both file dialogs return the given paths, so the clicks need no user.
    w->chooseFileToStore = [file] { return file; };
    w->chooseFileToSave = [output](const QString&) { return output; };
    w->show();
    w->activateWindow();
    w->FormActivate();
    // Waits out any work that activation started, blocking in the event loop until events arrive.
    while (w->isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Settle the first paint (fonts, layout) and the activation: a user never stores before it.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Resident memory at rest; each phase's added_kib is its peak above this.
    const qint64 idle = currentRssKiB();

    StallMeter meter;
    Figures figures{{QStringLiteral("idle_rss_kib"), QString::number(idle)}};
    // One phase: a click, then the event loop until the window is idle again.
    const auto phase = [&](const char* name, QPushButton* button) {
        // The peak is reset per phase, so one phase's added_kib does not carry the previous
        // phase's peak.
        resetPeakRss();
        meter.begin(name);
        button->click();
        // A click may only start the work; the loop runs until the window is idle, so the phase's
        // time covers the whole job.
        while (w->isWorking())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const double ms = meter.elapsedMs();
        const QString key = QLatin1String(name);
        figures.insert(key + QStringLiteral("_ms"), num(ms, 1));
        figures.insert(key + QStringLiteral("_stall_ms"), num(meter.longestMs(), 1));
        // With an idle reading of 80000 KiB and a phase peak of 95000 KiB, added_kib is 15000.
        figures.insert(key + QStringLiteral("_added_kib"), QString::number(peakRssKiB() - idle));
        return ms / 1e3;
    };
    // Only the store phase's time becomes seconds; save and commit keep their own _ms figures.
    const double storeSeconds = phase("store", w->btn_TestIt);
    if (w->dsMP3.rowCount() < 1) throw db::Error(QStringLiteral("the stored row is missing"));
    // The last row, taken to be the stored one, is made current for the save button.
    w->dsMP3.setCurrentRow(w->dsMP3.rowCount() - 1);
    phase("save", w->bbSave);
    phase("commit", w->btn_Cancel);
    // The Cancel click of the commit phase is expected to close the window; a window still visible
    // fails the run.
    if (w->isVisible()) throw db::Error(QStringLiteral("the window did not close"));
    figures.insert(QStringLiteral("seconds"), num(storeSeconds, 4));
    figures.insert(QStringLiteral("saved"), QString::number(QFileInfo(output).size()));
    return figures;
}

// The connection name "bench" is fixed, so only one such connection can be open at a time; storeQt
// and saveQt remove it before they return.
QSqlDatabase openQtDatabase(const QString& folder) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), QStringLiteral("bench"));
    db.setDatabaseName(QDir(folder).absoluteFilePath(kDatabase));
    db.setUserName(QStringLiteral("SYSDBA"));
    db.setPassword(QStringLiteral("bluegrove"));
    if (!db.open()) throw db::Error(QStringLiteral("QIBASE open: ") + db.lastError().text());
    return db;
}

} // namespace bench

// ---- A private server on 127.0.0.1 and the latency proxy ----

namespace {

// What a signal's handler stops: the server and the proxies, by their PIDs.
volatile pid_t g_stopOnSignal[5] = {0, 0, 0, 0, 0};

// The handler that stopOnSignals installs sends SIGTERM to each recorded PID. It then restores the
// default action and raises the signal again, so the process still ends as that signal would end
// it. Slot 0 holds the server; each proxy uses its own m_slot.
void stopAndRaise(int signal) {
    for (const pid_t pid : g_stopOnSignal)
        if (pid > 0) ::kill(pid, SIGTERM);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

namespace bench {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address are in network byte order, as bind expects.
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; any failure
// gives 0. The probe closes before the port is used, so Proxy::start checks that its proxy really
// listens.
int freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

// Tells whether a port is in use by trying to bind it. Only EADDRINUSE counts as taken, so any
// other bind error reads as free; SO_REUSEADDR keeps a port whose closed connections linger from
// counting.
bool listening(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    const bool taken =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == EADDRINUSE;
    ::close(probe);
    return taken;
}

QString sourceDir() {
    // The source tree's path, fixed at build time through a macro.
    return QStringLiteral(BLOBINSERTS_SOURCE_DIR);
}

QString proxyScript() {
    // BENCH_PROXY overrides the proxy script; when it is unset or empty, the one in the source
    // tree is used.
    const QString script = qEnvironmentVariable("BENCH_PROXY");
    return script.isEmpty() ? sourceDir() + QStringLiteral("/bench/latency-proxy.py") : script;
}

QString serverPath(int port, const QString& file) {
    return QStringLiteral("127.0.0.1/%1:%2").arg(port).arg(file);
}

bool runScript(const QString& script, const QStringList& arguments, int timeoutSeconds) {
    QProcess process;
    // The channels are merged, so a failure prints stdout and stderr together.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("bash"), QStringList{script} + arguments);
    const bool finished = process.waitForFinished(timeoutSeconds * 1000);
    // A script still running at its timeout is killed, waited for, and counted as failed.
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    const QByteArray output = process.readAll();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed:\n%s\n", qPrintable(script), output.constData());
        return false;
    }
    return true;
}

void stopOnSignals() {
    // Each of these signals first stops the recorded server and proxies.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT})
        std::signal(s, stopAndRaise);
}

bool PrivateServer::start() {
    // Marked as started before the script runs, so stop() still runs the stop script after a
    // failed start.
    m_started = true;
    if (!runScript(sourceDir() + QStringLiteral("/tests/server/start.sh"),
                   {QStringLiteral("--fresh"), m_folder}, 600))
        return false;
    QFile state(QDir(m_folder).filePath(QStringLiteral("state")));
    if (!state.open(QIODevice::ReadOnly)) return false;
    QMap<QString, QString> values;
    // The state file holds KEY=VALUE lines. Lines with no '=' or starting with one are skipped,
    // and a repeated key keeps its last value.
    for (const QByteArray& line : state.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    pid = values.value(QStringLiteral("PID")).toInt();
    port = values.value(QStringLiteral("PORT")).toInt();
    password = values.value(QStringLiteral("PASSWORD"));
    data = values.value(QStringLiteral("DATA"));
    // Registered for the signal handler as soon as the PID is known.
    g_stopOnSignal[0] = pid;
    // Succeeds only with a positive PID and port and a non-empty password and data folder.
    return pid > 0 && port > 0 && !password.isEmpty() && !data.isEmpty();
}

void PrivateServer::stop() {
    // exchange makes stop() act once per start, and not at all without one.
    if (!std::exchange(m_started, false)) return;
    runScript(sourceDir() + QStringLiteral("/tests/server/stop.sh"), {m_folder}, 120);
    g_stopOnSignal[0] = 0;
}

bool Proxy::start(int target, int delayMs, int mbit, Cap cap) {
    // Up to three tries, each on a fresh free port. A try fails when no port is found, when
    // python3 does not start within 10 s, or when the proxy never listens.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        if (port == 0) continue;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{m_script, QString::number(port), QString::number(target),
                         QString::number(delayMs)};
        // A bandwidth cap is passed only when mbit is above 0, and "shared" only together with a
        // cap.
        if (mbit > 0) args << QString::number(mbit);
        if (mbit > 0 && cap == Cap::Shared) args << QStringLiteral("shared");
        m_process.start(QStringLiteral("python3"), args);
        if (!m_process.waitForStarted(10000)) continue;
        g_stopOnSignal[m_slot] = pid_t(m_process.processId());
        // Polls up to 100 times, 100 ms apart (about 10 s), while the process runs; a proxy that
        // exits ends the wait early.
        for (int i = 0; i < 100 && m_process.state() == QProcess::Running; ++i) {
            if (listening(port)) return true;
            m_process.waitForFinished(100);
        }
        // A proxy that never listened is stopped before the next try.
        stop();
    }
    // port is 0 after a failure, so no caller uses a port from a failed try.
    port = 0;
    return false;
}

void Proxy::stop() {
    // Does nothing when not running; otherwise sends SIGTERM, and kills after 10 s without exit.
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Cleared so that the handler no longer signals a PID that may be reused.
    g_stopOnSignal[m_slot] = 0;
}

} // namespace bench
