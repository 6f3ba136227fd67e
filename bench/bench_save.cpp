// Saving a stored file: the program's transfer unit (db::saveBlob, Synced) beside a raw loop on
// the client API and Qt's QIBASE driver, each from the same stored row.

#include "BenchUtil.h"
#include "Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int kChildTimeout = 1200;
constexpr double kRawShare = 0.9; // program's throughput over the raw loop's, at least

struct Path {
    const char* label;
    const char* mode;
};
const Path kPaths[] = {{"program (db::saveBlob, Synced)", "save-program"},
                       {"raw client loop (fdatasync + rename)", "save-raw"},
                       {"QIBASE (value(0).toByteArray(), fsync)", "save-qt"}};
constexpr int kProgram = 0, kRaw = 1, kQt = 2;

// The output compared with the source, then removed; "seconds" dropped when it differs.
Figures checked(Figures figures, const QString& source, const QString& output) {
    if (!sameContent(source, output)) figures.remove(QStringLiteral("seconds"));
    QFile::remove(output);
    return figures;
}

int parent(bool quick) {
    const QList<qint64> sizes = fileSizes(quick);
    const int rounds = repeats(3);
    const std::unique_ptr<QTemporaryDir> baseFolder = benchFolder("bench_save", rounds, quick);
    if (!baseFolder) return 1;
    const QTemporaryDir& base = *baseFolder;
    QElapsedTimer clock;
    clock.start();

    bool failed = false;
    Table table({QStringLiteral("size"), QStringLiteral("path"), QStringLiteral("rounds s"),
                 QStringLiteral("median s"), QStringLiteral("MB/s"),
                 QStringLiteral("peak RSS MiB")},
                2);
    QStringList targets;
    for (qint64 size : sizes) {
        const QString source = base.filePath(QStringLiteral("source-%1.bin").arg(size >> 20));
        const QString output = base.filePath(QStringLiteral("saved.bin"));
        const QString folder = base.filePath(QStringLiteral("db-%1").arg(size >> 20));
        makeFile(source, size, quint64(size) * 40503u + 7);
        QDir().mkpath(folder);
        // Stored once by the program; each save then reads the same row in a fresh process.
        const Figures stored =
            runChild({QStringLiteral("store-program"), folder, source}, kChildTimeout);
        if (stored.value(QStringLiteral("stored")).toLongLong() != size) {
            std::fprintf(stderr, "could not store %s\n", qPrintable(mib(size)));
            return 1;
        }
        const QString id = stored.value(QStringLiteral("id"));
        syncFile(folder + QStringLiteral("/test.gdb"));

        QList<Figures> runs[3];
        for (int r = 0; r < rounds; ++r) {
            QStringList order;
            for (int p : roundOrder(3, r)) {
                ::sync();
                runs[p] << checked(
                    runChild({QLatin1String(kPaths[p].mode), folder, id, output}, kChildTimeout),
                    source, output);
                order << QLatin1String(kPaths[p].mode).mid(5);
            }
            printRound(size, r, order, runs[kProgram][r], runs[kRaw][r], runs[kQt][r]);
        }
        QDir(folder).removeRecursively();
        QFile::remove(source);

        for (int p = 0; p < 3; ++p) {
            QStringList all;
            QList<double> times;
            double peak = 0;
            for (const Figures& f : runs[p]) {
                all << cell(seconds(f));
                if (seconds(f) > 0) times << seconds(f);
                failed = failed || seconds(f) < 0;
                peak = std::max(peak, f.value(QStringLiteral("hwm_kib")).toDouble());
            }
            const double m = median(times);
            table.add({mib(size), QLatin1String(kPaths[p].label), all.join(QLatin1Char('/')),
                       cell(m), rate(size, m), kibAsMib(QString::number(peak))});
        }
        QList<double> rawRatios;
        QStringList cells;
        for (int r = 0; r < rounds; ++r) {
            rawRatios << ratio(runs[kRaw][r], runs[kProgram][r]);
            cells << cell(rawRatios.last(), 3);
        }
        const double m = median(rawRatios);
        targets << QStringLiteral("  %1: program >= %2 of raw (raw/program per round %3, median "
                                  "%4): %5")
                       .arg(mib(size))
                       .arg(kRawShare)
                       .arg(cells.join(QLatin1Char('/')), cell(m, 3), verdict(m >= kRawShare));
    }

    std::printf("\n");
    table.print();
    std::printf("Seconds: from the BLOB's open (QIBASE: the SELECT) to the file synced on disk; "
                "MB/s\nof the median; peak RSS the worst. Ratios above 1: the program was "
                "faster.\n\ntargets:\n");
    for (const QString& t : targets)
        std::printf("%s\n", qPrintable(t));
    std::printf("\ntook %.0f s\n", clock.elapsed() / 1e3);
    if (failed) std::printf("some measurement FAILED (see above)\n");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const QString mode = QString::fromUtf8(argv[2]);
        const auto with = [&](bool ourClient, auto body) {
            return runChildMode(argc, argv, false, ourClient, body);
        };
        // Arguments: folder, then the source (store) or the row's ID and the output (save).
        if (mode == QLatin1String("store-program"))
            return with(true,
                        [](const QStringList& a) { return storeProgram(a.value(0), a.value(1)); });
        if (mode == QLatin1String("save-program"))
            return with(true, [](const QStringList& a) {
                return saveProgram(a.value(0), a.value(1).toInt(), a.value(2));
            });
        if (mode == QLatin1String("save-raw"))
            return with(true, [](const QStringList& a) {
                return saveRaw(a.value(0), a.value(1).toInt(), a.value(2));
            });
        if (mode == QLatin1String("save-qt"))
            return with(false, [](const QStringList& a) {
                return saveQt(a.value(0), a.value(1).toInt(), a.value(2));
            });
        std::fprintf(stderr, "unknown mode %s\n", argv[2]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    return parent(quickMode(argc, argv));
}
