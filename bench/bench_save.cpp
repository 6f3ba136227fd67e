// Saving a stored file: the program's transfer unit (db::saveBlob, Synced) beside a raw loop on
// the client API and Qt's QIBASE driver, each from the same stored row.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Error.h"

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

// The limit handed to every runChild call in this file, both for the one store and for each timed
// save.
constexpr int kChildTimeout = 1200;
constexpr double kRawShare = 0.9; // program's throughput over the raw loop's, at least

// Pairs the label shown in the table with the child mode that runs that path.
struct Path {
    const char* label;
    const char* mode;
};
const Path kPaths[] = {{"program (db::saveBlob, Synced)", "save-program"},
                       {"raw client loop (fdatasync + rename)", "save-raw"},
                       {"QIBASE (value(0).toByteArray(), fsync)", "save-qt"}};
// Indices into kPaths and into runs, which inRounds fills in the same order; they must follow
// kPaths.
constexpr int kProgram = 0, kRaw = 1, kQt = 2;

// The output compared with the source, then removed; "seconds" dropped when it differs.
Figures checked(Figures figures, const QString& source, const QString& output) {
    // A save whose output differs loses its time, so the rounds loop below sees it through
    // seconds(f) and fails the session.
    if (!sameContent(source, output)) figures.remove(QStringLiteral("seconds"));
    // Removed every time, so the next path writes to the same name from nothing.
    QFile::remove(output);
    return figures;
}

void parent(Session& s) {
    const QList<qint64> sizes = fileSizes(s.quick);
    Table table({QStringLiteral("size"), QStringLiteral("path"), QStringLiteral("rounds s"),
                 QStringLiteral("median s"), QStringLiteral("MB/s"),
                 QStringLiteral("peak RSS MiB")},
                2);
    for (qint64 size : sizes) {
        // The shift gives whole MiB for the name: 64 MiB (67108864 bytes) makes source-64.bin.
        const QString source = s.filePath(QStringLiteral("source-%1.bin").arg(size >> 20));
        const QString output = s.filePath(QStringLiteral("saved.bin"));
        const QString folder = s.filePath(QStringLiteral("db-%1").arg(size >> 20));
        makeFile(source, size, quint64(size) * 40503u + 7);
        QDir().mkpath(folder);
        // Stored once by the program; each save then reads the same row in a fresh process.
        const Figures stored =
            runChild({QStringLiteral("store-program"), folder, source}, kChildTimeout);
        // The child must report the full size stored; an empty result reads as 0 and throws.
        if (stored.value(QStringLiteral("stored")).toLongLong() != size)
            throw db::Error(QStringLiteral("could not store %1").arg(mib(size)));
        // Kept as text and passed to each save child, which turns it into an int.
        const QString id = stored.value(QStringLiteral("id"));
        // Puts the stored database on disk before any save is timed.
        syncFile(folder + QStringLiteral("/test.gdb"));

        const Runs runs = s.inRounds(
            3,
            [&](int p, int) {
                ::sync();
                return checked(
                    runChild({QLatin1String(kPaths[p].mode), folder, id, output}, kChildTimeout),
                    source, output);
            },
            [&](int r, const QList<int>& order, const Runs& done) {
                QStringList names;
                for (int p : order)
                    names << QLatin1String(kPaths[p].mode).mid(5);
                printRound(size, r, names, done[kProgram][r], done[kRaw][r], done[kQt][r]);
            });
        QDir(folder).removeRecursively();
        QFile::remove(source);

        // Each path's times over all rounds, with the median of the valid ones giving MB/s.
        for (int p = 0; p < 3; ++p) {
            QList<double> times;
            for (const Figures& f : runs[p]) {
                times << seconds(f);
                // A missing or dropped time fails the session, but the row is still printed.
                s.fail(seconds(f) < 0);
            }
            const double m = median(valid(times));
            table.add({mib(size), QLatin1String(kPaths[p].label), roundsCell(times, 2), cell(m),
                       rate(size, m), cell(peakMiB(runs[p]), 1)});
        }
        QList<double> rawRatios;
        // One ratio per round, raw against program from the same round, compared with kRawShare
        // through their median: 0.95 passes, 0.85 fails.
        for (int r = 0; r < s.rounds; ++r)
            rawRatios << ratio(runs[kRaw][r], runs[kProgram][r]);
        const double m = median(rawRatios);
        s.target(QStringLiteral("%1: program >= %2 of raw (raw/program per round %3, median %4)")
                     .arg(mib(size))
                     .arg(kRawShare)
                     .arg(roundsCell(rawRatios, 3), cell(m, 3)),
                 m >= kRawShare);
    }

    std::printf("\n");
    table.print();
    std::printf("Seconds: from the BLOB's open (QIBASE: the SELECT) to the file synced on disk; "
                "MB/s\nof the median; peak RSS the worst. Ratios above 1: the program was "
                "faster.\n");
}

} // namespace

// Each mode runs in its own child process, so every save starts with a fresh process reading the
// stored row.
int main(int argc, char** argv) {
    // Arguments: folder, then the source (store) or the row's ID and the output (save).
    return benchMain(
        argc, argv,
        {"bench_save",
         {{"store-program",
           [](const QStringList& a) { return storeProgram(a.value(0), a.value(1)); }},
          {"save-program",
           [](const QStringList& a) {
               return saveProgram(a.value(0), a.value(1).toInt(), a.value(2));
           }},
          {"save-raw",
           [](const QStringList& a) {
               return saveRaw(a.value(0), a.value(1).toInt(), a.value(2));
           }},
          {"save-qt",
           [](const QStringList& a) { return saveQt(a.value(0), a.value(1).toInt(), a.value(2)); },
           false, false}},
         parent});
}
