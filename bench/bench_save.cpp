// Saving a stored file: the window's path beside Qt's QIBASE driver and a plain dd copy.

#include "BenchUtil.h"
#include "Drivers.h"

#include "db/Error.h"
#include "db/Settings.h"
#include "ui/FRM_BlobInserts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace bench;
namespace row = db::storedfile;

namespace {

constexpr int kChildTimeout = 540;
constexpr double kRssLimitMiB = 48;
constexpr double kSpeedup = 3;

Figures storeOurs(const QStringList& args) {
    return storeWithWindow(args.value(0), args.value(1));
}

// Clicks the row with the ID, then the save button.
Figures saveOurs(const QStringList& args) {
    const QString output = args.value(1);
    const int wantedId = args.value(2).toInt();
    QDir::setCurrent(args.value(0));
    TfrmSonacrate w{db::Settings{}};
    w.FormActivate();
    w.qmp3.fetchAll();
    const int idColumn = w.qmp3.columnIndex(QLatin1String(row::id));
    int found = -1;
    for (int r = 0; r < w.qmp3.rowCount() && found < 0; ++r)
        if (w.qmp3.value(r, idColumn).toInt() == wantedId) found = r;
    if (found < 0) throw db::Error(QStringLiteral("no row with ID %1").arg(wantedId));
    while (w.dsMP3.rowCount() <= found && w.dsMP3.canFetchMore({}))
        w.dsMP3.fetchMore({});
    w.dsMP3.setCurrentRow(found);
    w.qmp3.setCurrentRow(found);
    w.chooseFileToSave = [&](const QString&) { return output; };
    const qint64 rssBefore = currentRssKiB();
    QElapsedTimer clock;
    clock.start();
    w.bbSaveClick();
    const qint64 elapsed = clock.nsecsElapsed();
    return {{QStringLiteral("seconds"), QString::number(elapsed / 1e9, 'f', 4)},
            {QStringLiteral("rss_before_kib"), QString::number(rssBefore)},
            {QStringLiteral("hwm_kib"), QString::number(peakRssKiB())}};
}

// The BLOB as one QByteArray, written out whole and synced as QSaveFile does for the window.
Figures saveQt(const QStringList& args) {
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(args.value(0));
        const QString output = args.value(1);
        const qint64 rssBefore = currentRssKiB();
        QElapsedTimer clock;
        clock.start();
        QByteArray bytes;
        {
            QSqlQuery select(db);
            if (!select.prepare(QStringLiteral("SELECT MP3FILE FROM TEST WHERE ID=?")))
                throw db::Error(select.lastError().text());
            select.addBindValue(args.value(2).toInt());
            if (!select.exec() || !select.next())
                throw db::Error(QStringLiteral("select: ") + select.lastError().text());
            bytes = select.value(0).toByteArray();
        }
        QFile file(output);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
            throw db::Error(QStringLiteral("cannot write ") + output);
        file.close();
        const qint64 elapsed = clock.nsecsElapsed();
        figures = {{QStringLiteral("seconds"), QString::number(elapsed / 1e9, 'f', 4)},
                   {QStringLiteral("rss_before_kib"), QString::number(rssBefore)},
                   {QStringLiteral("hwm_kib"), QString::number(peakRssKiB())}};
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

// The output compared with the source, then removed; "seconds" dropped when it differs.
Figures checked(Figures figures, const QString& source, const QString& output) {
    if (!sameContent(source, output)) {
        figures.remove(QStringLiteral("seconds"));
        figures.insert(QStringLiteral("content"), QStringLiteral("DIFFERS"));
    } else {
        figures.insert(QStringLiteral("content"), QStringLiteral("same"));
    }
    QFile::remove(output);
    return figures;
}

int parent(bool quick) {
    const QList<qint64> sizes = fileSizes(quick);
    const int runs = repeats(2);
    const std::unique_ptr<QTemporaryDir> baseFolder = benchFolder("bench_save", runs, quick);
    if (!baseFolder) return 1;
    const QTemporaryDir& base = *baseFolder;

    bool failed = false;
    QMap<qint64, QList<Row>> results;
    const QStringList worst{QStringLiteral("hwm_kib"), QStringLiteral("rss_before_kib")};
    for (qint64 size : sizes) {
        const QString source = base.filePath(QStringLiteral("source-%1.bin").arg(size >> 20));
        const QString output = base.filePath(QStringLiteral("saved.bin"));
        const QString folder = base.filePath(QStringLiteral("db-%1").arg(size >> 20));
        makeFile(source, size, quint64(size) * 40503u + 7);
        QDir().mkpath(folder);
        // Stored once; each save then reads the same row in a fresh process.
        const Figures stored =
            runChild({QStringLiteral("store-ours"), folder, source}, kChildTimeout);
        if (stored.value(QStringLiteral("stored")).toLongLong() != size) {
            std::fprintf(stderr, "could not store %s\n", qPrintable(mib(size)));
            return 1;
        }
        const QString id = stored.value(QStringLiteral("id"));
        syncFile(folder + QStringLiteral("/test.gdb"));

        // In turns, so that a busy moment of the disk falls on every path alike.
        QList<Figures> ours, qt, dd;
        for (int i = 0; i < runs; ++i) {
            for (auto [list, mode] : {std::pair{&ours, "save-ours"}, std::pair{&qt, "save-qt"}}) {
                ::sync();
                *list << checked(runChild({QLatin1String(mode), folder, output, id}, kChildTimeout),
                                 source, output);
            }
            ::sync();
            const double seconds =
                timeCommand(QStringLiteral("dd"),
                            {QStringLiteral("if=") + source, QStringLiteral("of=") + output,
                             QStringLiteral("bs=64k")},
                            kChildTimeout);
            Figures f;
            if (seconds >= 0) f.insert(QStringLiteral("seconds"), QString::number(seconds, 'f', 4));
            dd << checked(f, source, output);
        }
        QDir(folder).removeRecursively();
        QFile::remove(source);

        results[size] = rowsOf({{QStringLiteral("window (bbSaveClick)"), ours},
                                {QStringLiteral("QIBASE (value(0).toByteArray())"), qt},
                                {QStringLiteral("dd bs=64k"), dd}},
                               worst, failed);
        std::printf("  %s done\n", qPrintable(mib(size)));
        std::fflush(stdout);
    }

    std::printf("\n");
    Table table({QStringLiteral("size"), QStringLiteral("path"), QStringLiteral("seconds"),
                 QStringLiteral("MB/s"), QStringLiteral("RSS before MiB"),
                 QStringLiteral("peak RSS MiB"), QStringLiteral("content"),
                 QStringLiteral("runs s")},
                2);
    for (qint64 size : sizes)
        for (const Row& r : results[size]) {
            const auto value = [&](const char* key) {
                return r.figures.value(QLatin1String(key), QStringLiteral("-"));
            };
            table.add(
                {mib(size), r.path,
                 r.seconds < 0 ? QStringLiteral("FAILED") : QString::number(r.seconds, 'f', 2),
                 rate(size, r.seconds), kibAsMib(value("rss_before_kib")),
                 kibAsMib(value("hwm_kib")), value("content"), value("runs")});
        }
    table.print();
    std::printf(
        "MB/s = 10^6 bytes per second from the click (or the SELECT) to the file on disk, of\n"
        "the fastest run (RSS: the worst); both database paths sync the file, dd does "
        "not.\n");

    std::printf("\ntargets:\n");
    for (qint64 size : sizes) {
        const Row& ours = results[size][0];
        const Row& qt = results[size][1];
        const double ratio = ours.seconds > 0 && qt.seconds > 0 ? qt.seconds / ours.seconds : 0;
        std::printf("  %s: ours >= %.0fx QIBASE throughput (%.2fx): %s\n", qPrintable(mib(size)),
                    kSpeedup, ratio, qPrintable(verdict(ratio >= kSpeedup)));
    }
    const qint64 largest = sizes.last();
    const Figures& f = results[largest][0].figures;
    const double peak = f.value(QStringLiteral("hwm_kib"), QStringLiteral("1e9")).toDouble() / 1024;
    const double before =
        f.value(QStringLiteral("rss_before_kib"), QStringLiteral("0")).toDouble() / 1024;
    std::printf("  %s: ours peak RSS < %.0f MiB (%.1f MiB, of which %.1f MiB were there before the "
                "save began): %s\n",
                qPrintable(mib(largest)), kRssLimitMiB, peak, before,
                qPrintable(verdict(peak < kRssLimitMiB)));
    if (failed) std::printf("some measurement FAILED (see above)\n");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const QString mode = QString::fromUtf8(argv[2]);
        if (mode == QLatin1String("store-ours"))
            return runChildMode(argc, argv, true, true, storeOurs);
        if (mode == QLatin1String("save-ours"))
            return runChildMode(argc, argv, true, true, saveOurs);
        if (mode == QLatin1String("save-qt")) return runChildMode(argc, argv, false, false, saveQt);
        std::fprintf(stderr, "unknown mode %s\n", argv[2]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    return parent(quickMode(argc, argv));
}
