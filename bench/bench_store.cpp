// Storing a big file: the program's transfer unit beside a raw loop on the client API and Qt's
// QIBASE driver; then the real window's event-loop stalls and its memory during a transfer.

#include "BenchUtil.h"
#include "Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace bench;

namespace {

// Passed as the timeout of every runChild call in this file: database creation, each store path
// and the window run all get the same limit.
constexpr int kChildTimeout = 1200;
// Compared with the median of the per-round raw/program ratios; for example, raw 10 s against
// program 10.4 s gives about 0.96, which passes.
constexpr double kRawShare = 0.95;    // program's throughput over the raw loop's, at least
// Checked against the largest store, save or commit stall over every window round; a run that
// reports no stall counts as 1e9 ms and fails.
constexpr double kStallLimitMs = 20;  // longest gap between timer ticks
// Checked against the largest store or save figure of the two memory runs, converted from KiB.
constexpr double kAddedLimitMiB = 10; // peak RSS a transfer adds to the idle window

// Pairs the label of a table row with the mode name that runChild passes to the child; the modes
// match the names registered in main.
struct Path {
    const char* label;
    const char* mode;
};
// The index into this array is also the slot in runs, so kProgram, kRaw and kQt must follow its
// order.
const Path kPaths[] = {{"program (db::storeFile + commit)", "store-program"},
                       {"raw client loop", "store-raw"},
                       {"QIBASE (whole QByteArray)", "store-qt"}};
constexpr int kProgram = 0, kRaw = 1, kQt = 2;

// The round's order: the session's turn, but the program and the raw loop, the pair the
// target compares, take turns at going first (the turn alone puts the program first in two
// rounds of three and before the raw loop in all).
QList<int> storeOrder(int round) {
    // Only the positions of the program and the raw loop are exchanged; QIBASE keeps the place the
    // session's turn gives it.
    QList<int> order = roundOrder(3, round);
    const qsizetype program = order.indexOf(kProgram), raw = order.indexOf(kRaw);
    // Even rounds end with the program before the raw loop, odd rounds with the raw loop first; in
    // round 1, for example, an order of program, raw, qt becomes raw, program, qt.
    if ((round % 2 == 1) == (program < raw)) order.swapItemsAt(program, raw);
    return order;
}

// One measurement in a fresh database of its own, made beforehand: creation is not a store.
Figures measure(const QTemporaryDir& base, const char* mode, const QString& source, qint64 size) {
    // Each measurement gets its own folder, cleared first, so a database left by an earlier or
    // aborted run is never reused.
    const QString folder = base.filePath(QStringLiteral("db"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    Figures f;
    // An empty Figures means creation failed; the store is then skipped and f stays empty, so the
    // size check below also fails.
    if (!runChild({QStringLiteral("create"), folder}, kChildTimeout).isEmpty()) {
        // The creation's writes are flushed to disk here, so they do not land inside the timed
        // store.
        syncFile(folder + QStringLiteral("/test.gdb"));
        ::sync();
        warmFile(source);
        f = runChild({QLatin1String(mode), folder, source}, kChildTimeout);
    }
    // The folder is removed after every measurement, so no two paths or rounds share a database.
    QDir(folder).removeRecursively();
    // A missing 'stored' reads as 0, and any count other than size drops 'seconds', so an
    // incomplete store leaves no time rather than a short one.
    if (f.value(QStringLiteral("stored")).toLongLong() != size) f.remove(QStringLiteral("seconds"));
    return f;
}

// The window's store, save and commit of one file in a fresh database.
Figures measureWindow(const QTemporaryDir& base, const QString& source, qint64 size) {
    // The window saves the stored BLOB back to this file, so the round trip can be compared with
    // the source.
    const QString folder = base.filePath(QStringLiteral("window"));
    const QString output = base.filePath(QStringLiteral("window-saved.bin"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    Figures f;
    // This is the same create, sync and warm sequence as in measure, so the window's figures start
    // from a comparable state.
    if (!runChild({QStringLiteral("create"), folder}, kChildTimeout).isEmpty()) {
        syncFile(folder + QStringLiteral("/test.gdb"));
        ::sync();
        warmFile(source);
        f = runChild({QStringLiteral("window"), folder, source, output}, kChildTimeout);
    }
    // Content compared where it is cheap; the sparse big file by length.
    const bool same = size <= (qint64(512) << 20) ? sameContent(source, output)
                                                  : QFileInfo(output).size() == size;
    // A mismatch drops 'seconds' even if the child reported success; a missing output file also
    // fails, because its length is 0. At 512 MiB, 536,870,912 bytes are still compared in full.
    if (!same) f.remove(QStringLiteral("seconds"));
    QFile::remove(output);
    QDir(folder).removeRecursively();
    return f;
}

// For each size this runs every round of the three paths in turn, prints each round, then adds one
// table row per path and checks two targets.
void transfers(Session& s) {
    const QList<qint64> sizes = fileSizes(s.quick);
    Table table({QStringLiteral("size"), QStringLiteral("path"), QStringLiteral("rounds s"),
                 QStringLiteral("median s"), QStringLiteral("MB/s")},
                2);
    for (qint64 size : sizes) {
        // The name carries the size in MiB; 1 GiB, for example, gives source-1024.bin.
        const QString source = s.filePath(QStringLiteral("source-%1.bin").arg(size >> 20));
        // The seed depends only on the size, so each size gets different content but the same seed
        // in every session.
        makeFile(source, size, quint64(size) * 2654435761u);
        // One list per path, indexed like kPaths; since every round appends exactly once to each,
        // runs[p][r] is round r of path p.
        Runs runs(3);
        for (int r = 0; r < s.rounds; ++r) {
            const QList<int> order = storeOrder(r);
            QStringList names;
            for (int p : order) {
                runs[p] << measure(s.base(), kPaths[p].mode, source, size);
                // Dropping the six characters of "store-" leaves the short names program, raw and
                // qt for the round's line.
                names << QLatin1String(kPaths[p].mode).mid(6);
            }
            // The figures are passed in fixed path order, while names records the order in which
            // they ran.
            printRound(size, r, names, runs[kProgram][r], runs[kRaw][r], runs[kQt][r]);
            // A missing figure prints as "x", so a failed child still gives a complete line.
            const auto usage = [&](int p, const char* key) {
                return runs[p][r].value(QLatin1String(key), QStringLiteral("x"));
            };
            std::printf("    CPU s over the timed part: program %s, raw %s; MiB written by the "
                        "process: program %s, raw %s\n",
                        qPrintable(usage(kProgram, "cpu_s")), qPrintable(usage(kRaw, "cpu_s")),
                        qPrintable(usage(kProgram, "written_mib")),
                        qPrintable(usage(kRaw, "written_mib")));
            std::fflush(stdout);
        }
        QFile::remove(source);
        // The database settings are printed once, at the first size, from the raw loop's first
        // round.
        if (size == sizes.first() && !runs[kRaw].isEmpty())
            std::printf("  database: page size %s, forced writes %s; the raw loop's BLOB: %s (as "
                        "the raw loop's attachment reads them)\n",
                        qPrintable(runs[kRaw][0].value(QStringLiteral("page_size"))),
                        qPrintable(runs[kRaw][0].value(QStringLiteral("forced_writes"))),
                        qPrintable(runs[kRaw][0].value(QStringLiteral("blob_type"))));
        for (int p = 0; p < 3; ++p) {
            QList<double> times;
            for (const Figures& f : runs[p]) {
                times << seconds(f);
                // Each failed round marks the session failed, and it still appears among the round
                // times.
                s.fail(seconds(f) < 0);
            }
            // The same median feeds the median cell and the MB/s rate.
            const double m = median(valid(times));
            table.add({mib(size), QLatin1String(kPaths[p].label), roundsCell(times, 2), cell(m),
                       rate(size, m)});
        }
        QList<double> rawRatios, qtRatios;
        for (int r = 0; r < s.rounds; ++r) {
            // One ratio per round, taken from two runs of the same round, so a slow moment of the
            // machine affects both sides alike.
            rawRatios << ratio(runs[kRaw][r], runs[kProgram][r]);
            qtRatios << ratio(runs[kQt][r], runs[kProgram][r]);
        }
        const double rawMedian = median(rawRatios);
        // The QIBASE target uses the worst round rather than the median: a single round in which
        // QIBASE beat the program fails it.
        const double qtWorst = *std::min_element(qtRatios.cbegin(), qtRatios.cend());
        s.target(QStringLiteral("%1: program >= %2 of raw (raw/program per round %3, median %4)")
                     .arg(mib(size))
                     .arg(kRawShare)
                     .arg(roundsCell(rawRatios, 3), cell(rawMedian, 3)),
                 rawMedian >= kRawShare);
        s.target(QStringLiteral("%1: program never slower than QIBASE (QIBASE/program per round "
                                "%2, median %3)")
                     .arg(mib(size), roundsCell(qtRatios, 3), cell(median(qtRatios), 3)),
                 qtWorst >= 1);
    }
    std::printf("\n");
    table.print();
    std::printf("Seconds: the BLOB written and committed (for QIBASE also the file read into "
                "memory);\nMB/s of the median; the program and the raw loop both write stream "
                "BLOBs.\nRatios above 1: the program was faster.\n\n");
}

// The first part times the window's phases and their stalls at one size over all rounds; the
// second measures memory once at a small size and once at a big one.
void window(Session& s) {
    const QTemporaryDir& base = s.base();
    const bool quick = s.quick;
    // The stall runs use the last entry of fileSizes.
    const qint64 stallSize = fileSizes(quick).last();
    const QString source = base.filePath(QStringLiteral("window-source.bin"));
    // This seed formula differs from the one in transfers.
    makeFile(source, stallSize, quint64(stallSize) * 48271u + 3);
    Table stalls({QStringLiteral("window run"), QStringLiteral("store ms"),
                  QStringLiteral("save ms"), QStringLiteral("commit ms"),
                  QStringLiteral("store stall ms"), QStringLiteral("save stall ms"),
                  QStringLiteral("commit stall ms")});
    // Kept across all rounds and all three phases, so the target judges the single worst gap.
    double worst = 0;
    for (int r = 0; r < s.rounds; ++r) {
        const Figures f = measureWindow(base, source, stallSize);
        s.fail(seconds(f) < 0);
        // The first cell holds the round number and the size, for example "2, 1024 MiB".
        QStringList line{QStringLiteral("%1, %2").arg(r + 1).arg(mib(stallSize))};
        for (const char* key : {"store_ms", "save_ms", "commit_ms", "store_stall_ms",
                                "save_stall_ms", "commit_stall_ms"})
            line << f.value(QLatin1String(key), QStringLiteral("x"));
        for (const char* key : {"store_stall_ms", "save_stall_ms", "commit_stall_ms"})
            worst = std::max(worst, f.value(QLatin1String(key), QStringLiteral("1e9")).toDouble());
        stalls.add(line);
        std::printf("  window run %d done\n", r + 1);
        std::fflush(stdout);
    }
    QFile::remove(source);

    // The big one sparse: its bytes come from no disk, but all of them become BLOB pages.
    const qint64 small = quick ? qint64(4) << 20 : qint64(16) << 20;
    // When not quick, the big size comes from BENCH_MEMORY_MIB, with 2048 as the default.
    const qint64 big = quick ? qint64(16) << 20 : sizeFromEnv("BENCH_MEMORY_MIB", 2048);
    Table memory({QStringLiteral("window run"), QStringLiteral("idle RSS MiB"),
                  QStringLiteral("store added MiB"), QStringLiteral("save added MiB"),
                  QStringLiteral("store s"), QStringLiteral("save s")});
    QList<double> added;
    // Both sizes reuse one file name; the file is removed after each run before the next is made.
    for (qint64 size : {small, big}) {
        const QString file = base.filePath(QStringLiteral("memory-source.bin"));
        if (size == small) {
            // The small file is real content with a fixed seed; the big one below is only extended
            // with resize, so its zero bytes take no disk blocks to read.
            makeFile(file, size, 11);
        } else {
            QFile sparse(file);
            // If the sparse file cannot be made, the whole bench stops rather than measuring
            // without a source.
            if (!sparse.open(QIODevice::WriteOnly | QIODevice::Truncate) || !sparse.resize(size))
                qFatal("cannot make %s", qPrintable(file));
        }
        // Wall time for the progress line only; it is not part of any figure.
        QElapsedTimer clock;
        clock.start();
        const Figures f = measureWindow(base, file, size);
        s.fail(seconds(f) < 0);
        QFile::remove(file);
        // Converts a phase's milliseconds to seconds with one decimal; a missing key reads as -1
        // ms.
        const auto ms = [&](const char* key) {
            return cell(f.value(QLatin1String(key), QStringLiteral("-1")).toDouble() / 1000, 1);
        };
        memory.add({mib(size) + (size == big ? QStringLiteral(" (sparse)") : QString()),
                    kibAsMib(f.value(QStringLiteral("idle_rss_kib"))),
                    kibAsMib(f.value(QStringLiteral("store_added_kib"))),
                    kibAsMib(f.value(QStringLiteral("save_added_kib"))), ms("store_ms"),
                    ms("save_ms")});
        // KiB are turned into MiB, so 5,120 KiB counts as 5 MiB; a missing figure becomes 1e9 KiB
        // and fails the target.
        for (const char* key : {"store_added_kib", "save_added_kib"})
            added << f.value(QLatin1String(key), QStringLiteral("1e9")).toDouble() / 1024;
        std::printf("  window memory run at %s done in %.0f s\n", qPrintable(mib(size)),
                    clock.elapsed() / 1e3);
        std::fflush(stdout);
    }
    std::printf("\n");
    stalls.print();
    std::printf("Stall: the longest gap between ticks of a 10 ms timer on the GUI thread.\n\n");
    memory.print();
    std::printf("Added: VmHWM during the phase less VmRSS of the idle, activated window.\n");
    s.target(QStringLiteral("every stall <= %1 ms (worst %2 ms)")
                 .arg(kStallLimitMs)
                 .arg(worst, 0, 'f', 1),
             worst <= kStallLimitMs);
    // Four values: store and save for each of the two sizes.
    const double most = *std::max_element(added.cbegin(), added.cend());
    s.target(QStringLiteral("added peak RSS <= %1 MiB at %2 and %3 (worst %4 MiB)")
                 .arg(kAddedLimitMiB)
                 .arg(mib(small), mib(big))
                 .arg(most, 0, 'f', 1),
             most <= kAddedLimitMiB);
}

} // namespace

int main(int argc, char** argv) {
    // Adapts a body that takes the folder and the file into a handler of the argument list, taking
    // its first two entries.
    const auto in = [](Figures (*body)(const QString&, const QString&)) {
        return [body](const QStringList& a) { return body(a.value(0), a.value(1)); };
    };
    return benchMain(
        argc, argv,
        {"bench_store",
         {{"create", [](const QStringList& a) { return createDatabase(a.value(0)); }},
          {"store-program",
           in([](const QString& d, const QString& f) { return storeProgram(d, f); })},
          {"store-raw", in([](const QString& d, const QString& f) { return storeRaw(d, f); })},
          {"store-qt", in(storeQt), false, false},
          {"window",
           [](const QStringList& a) { return windowRun(a.value(0), a.value(1), a.value(2)); },
           true}},
         [](Session& s) {
             // BENCH_ONLY=transfer or BENCH_ONLY=window runs one half.
             const QString only = qEnvironmentVariable("BENCH_ONLY");
             // Any value other than the two named ones, including an unset variable, runs both
             // halves.
             if (only != QLatin1String("window")) transfers(s);
             if (only != QLatin1String("transfer")) window(s);
         }});
}
