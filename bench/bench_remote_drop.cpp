// A drop of several files (4 x 64 MiB; BENCH_DROP_FILES, BENCH_DROP_MIB) stored over a
// Firebird server side by side on the program's writers, beside the raw loop storing them one
// after another on one handle and the TCP copy of them all (BENCH_DROP_WRITERS: that many
// writers, whatever the round trip); over 127.0.0.1 directly, through bench/latency-proxy.py at
// 10 ms each way, and through the same delay with 100 Mbit each way shared by all its
// connections. The server is a private one, started here with tests/server/start.sh and
// stopped at the end.

#include "BenchUtil.h"
#include "Paths.h"
#include "RemoteSetup.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <unistd.h>

// The server, its links and the modes on it.
using namespace bench;
using namespace bench::remote;

namespace {

// Times a drop of several generated files over each link, comparing the program's side-by-side
// store, a raw loop on one handle, and a TCP copy of the same bytes. It makes the sources first.
// Each round walks the links in an order that turns with the round. On each link it runs both
// store modes as child processes, each in a fresh database, then the copy through copyOver.
// Results collect in runs[link][kind], one Figures per round. After the rounds the sources are
// removed and a table of per-round and median rates, ratios, writer counts and peak memory is
// printed.
void parent(Session& s) {
    const int files = qEnvironmentVariableIntValue("BENCH_DROP_FILES");
    // A missing, zero or negative BENCH_DROP_FILES keeps the default of four files.
    const int count = files > 0 ? files : 4;
    const qint64 size = sizeFromEnv("BENCH_DROP_MIB", s.quick ? 4 : 64);
    const remote::Setup run(s, {});
    QStringList sources;
    for (int i = 0; i < count; ++i) {
        sources << s.filePath(QStringLiteral("drop-%1.bin").arg(i + 1));
        // The seed mixes the size with the file's index, so the files of one drop get different
        // seeds.
        makeFile(sources.last(), size, quint64(size) * 2654435761u + 11 + quint64(i));
    }
    // The byte total each store must report as stored; 4 files of 64 MiB give 268435456.
    const qint64 total = size * count;
    const QList<Link> links = run.links();

    // kCopy comes after the two child-process modes, so loops over k < kCopy cover only the
    // stores, and kKinds sizes the arrays.
    enum { kProgram, kRaw, kCopy, kKinds };
    const char* const modes[kKinds] = {"drop-program", "drop-raw", "tcp-copy"};
    // [link][kind]: one entry per round.
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    // Numbers the database files across every link and round (drop-1.fdb, drop-2.fdb, …), so each
    // store starts in a database of its own.
    int fresh = 0;
    const auto store = [&](const Link& link, int kind) {
        const QString file = run.file(QStringLiteral("drop-%1.fdb").arg(++fresh));
        Figures f;
        // If the database cannot be created, the Figures stay empty; stored then reads as 0, and
        // the check below treats the run as failed.
        if (run.create(file)) {
            // The new database and all pending writes are flushed and the sources warmed, so
            // neither weighs on the timed child.
            syncFile(file);
            ::sync();
            for (const QString& source : sources)
                warmFile(source);
            // The child gets its mode, the work folder, the database path through this link's
            // port, then every source.
            f = runChild(QStringList{QLatin1String(modes[kind]), s.base().path(),
                                     run.path(file, link.port)} +
                             sources,
                         kChildTimeout);
        }
        // The database is removed whatever the outcome, so the fresh ones do not pile up on disk.
        QFile::remove(file);
        // A store that reports other than all the bytes, or, for the program, a row count other
        // than the file count, loses its seconds and so reads as failed.
        if (f.value(QStringLiteral("stored")).toLongLong() != total ||
            (kind == kProgram && f.value(QStringLiteral("rows")).toInt() != count))
            f.remove(QStringLiteral("seconds"));
        return f;
    };
    const auto mbs = [total](const Figures& f) { return remote::mbs(total, f); };
    const QString drop = QStringLiteral("%1 x %2").arg(count).arg(mib(size));
    for (int r = 0; r < s.rounds; ++r)
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            for (int p : roundOrder(2, r)) {
                at[p] << store(link, p);
                order << QLatin1String(modes[p]);
            }
            // Only the two store modes can fail the session below; the copy's figures go into runs
            // unchecked.
            at[kCopy] << remote::copyOver(link, sources, total);
            for (int k = 0; k < kCopy; ++k)
                s.fail(seconds(at[k].last()) < 0);
            const Figures& program = at[kProgram].last();
            // One line per link and round, flushed at once so progress shows during long runs;
            // missing writer or round-trip figures print as ?.
            std::printf(
                "  drop %s round %d, %s (%s): program %s MB/s (%s writers, round trip %s "
                "ms), raw %s MB/s, TCP copy %s MB/s; program/raw %s, program/TCP %s\n",
                qPrintable(drop), r + 1, qPrintable(link.label),
                qPrintable(order.join(QStringLiteral(", "))), qPrintable(cell(mbs(program), 1)),
                qPrintable(program.value(QStringLiteral("writers"), QStringLiteral("?"))),
                qPrintable(program.value(QStringLiteral("round_trip_ms"), QStringLiteral("?"))),
                qPrintable(cell(mbs(at[kRaw].last()), 1)),
                qPrintable(cell(mbs(at[kCopy].last()), 1)),
                qPrintable(cell(ratio(at[kRaw].last(), program), 3)),
                qPrintable(cell(ratio(at[kCopy].last(), program), 3)));
            std::fflush(stdout);
        }
    for (const QString& source : sources)
        QFile::remove(source);

    std::printf("\n");
    Table table({QStringLiteral("drop %1").arg(drop), QStringLiteral("link"),
                 QStringLiteral("MB/s, rounds"), QStringLiteral("median MB/s"),
                 QStringLiteral("program/this, rounds"), QStringLiteral("median"),
                 QStringLiteral("writers"), QStringLiteral("peak RSS MiB")},
                2);
    const char* const labels[kKinds] = {"drop store, program", "drop store, raw loop", "TCP copy"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> rates, ratios;
            QStringList writers;
            for (int r = 0; r < list.size(); ++r) {
                rates << mbs(list[r]);
                // Each other kind's time is divided by the program's time from the same round r;
                // the lists line up because every round adds one entry to each kind.
                if (k != kProgram) ratios << ratio(list[r], runs[l][kProgram][r]);
                const QString w = list[r].value(QStringLiteral("writers"));
                // Distinct writer counts across the rounds, so rounds that differed show as e.g.
                // 4/8.
                if (!w.isEmpty() && !writers.contains(w)) writers << w;
            }
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(rates, 1),
                       cell(median(valid(rates)), 1),
                       ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3),
                       writers.join(QLatin1Char('/')),
                       peakMiB(list) < 0 ? QString() : cell(peakMiB(list), 0)});
        }
    table.print();
    std::printf(
        "MB/s: 10^6 bytes a second of all %d files. Program: db::storeFilesSideBySide over "
        "the writers\n(db::Writers::countFor from one isc_database_info round trip; 0: "
        "db::storeFiles on the one\nattachment), then db::commitTogether, the writers' "
        "attaching included; raw loop: the files one\nafter another on one BLOB handle in one "
        "transaction, to its commit; each in a fresh database.\nprogram/this: this row's time "
        "over the program's (above 1: the program was faster). TCP copy:\nthe same bytes over "
        "one socket. Peak RSS: the child's VmHWM, the largest of the rounds.\n\n",
        count);
}

} // namespace

int main(int argc, char** argv) {
    // Arguments: a folder to work in, the database as "host/port:path", then the files.
    return benchMain(
        argc, argv,
        {"bench_remote_drop",
         serverModes(true, {serverMode("drop-program",
                                       [](const ServerArgs& a) {
                                           // The store modes take all the rest arguments as the
                                           // source paths.
                                           return storeDropProgram(a.folder, a.rest, a.server);
                                       }),
                            serverMode("drop-raw",
                                       [](const ServerArgs& a) {
                                           return storeDropRaw(a.folder, a.rest, a.server);
                                       })}),
         parent});
}
