// An export of many small files (200 x 100 KB; BENCH_EXPORT_FILES, BENCH_EXPORT_KB in 1000
// bytes) from a Firebird server through db::exportBlobs on fresh lanes, beside the raw loop
// saving them one after another on one handle; over 127.0.0.1 directly, through
// bench/latency-proxy.py at 10 ms each way, and through the same delay with 100 Mbit each way
// shared by all its connections. The server is a private one, started here with
// tests/server/start.sh and stopped at the end.

#include "BenchUtil.h"
#include "Paths.h"
#include "RemoteSetup.h"

#include "db/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

// The server, its links and the modes on it.
using namespace bench;
using namespace bench::remote;

namespace {

// Times exporting many small BLOBs from one database over each link, comparing the program's
// export in a child with a raw loop on one handle. It makes the sources, has a child store them
// once over the direct path, and throws if that fill falls short. Each round then runs both modes
// on every link into a fresh output folder and checks each saved file against its source. Results
// collect in runs[link][kind], one per round. After the rounds it removes the sources and the
// database, then prints a table of rates, ratios, lane counts and peak memory.
void parent(Session& s) {
    const int files = qEnvironmentVariableIntValue("BENCH_EXPORT_FILES");
    const int kb = qEnvironmentVariableIntValue("BENCH_EXPORT_KB");
    // A zero or negative environment value keeps the default: 200 files, or 50 in a quick session.
    const int count = files > 0 ? files : (s.quick ? 50 : 200);
    // BENCH_EXPORT_KB counts thousands of bytes, so the default 100 gives 100000 bytes a file, and
    // 200 files 20000000 in all.
    const qint64 size = qint64(kb > 0 ? kb : 100) * 1000;
    // The export has no TCP copy beside it: no proxies in front of a copy's sink.
    const remote::Setup run(s, {false, true});
    const QString sources = s.filePath(QStringLiteral("export-sources"));
    QDir().mkpath(sources);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        // Names are padded to five digits (export-00001.bin, …); the check after each export
        // matches saved files against this list by name.
        names << QStringLiteral("export-%1.bin").arg(i + 1, 5, 10, QLatin1Char('0'));
        // The seed depends only on the index, so file i gets the same seed whatever the size.
        makeFile(QDir(sources).filePath(names.last()), size, quint64(i) * 7919u + 17);
    }
    const qint64 total = size * count;
    const QList<Link> links = run.links();

    // Stored once, directly, and read by every round.
    const QString file = run.file(QStringLiteral("export.fdb"));
    // With no port, run.path gives the direct path, so the fill goes straight to the server once,
    // never through a proxy.
    const QString direct = run.path(file);
    Figures filled;
    if (run.create(file))
        filled = runChild({QStringLiteral("export-fill"), s.base().path(), direct, sources},
                          kChildTimeout);
    // A fill that could not create the database, or stored a different byte total or row count,
    // leaves nothing valid to export, so the sources and database are removed and the run stops
    // with db::Error.
    if (filled.value(QStringLiteral("stored")).toLongLong() != total ||
        filled.value(QStringLiteral("rows")).toInt() != count) {
        QDir(sources).removeRecursively();
        QFile::remove(file);
        throw db::Error(QStringLiteral("could not store the export's rows"));
    }
    // Synced once here, so the first timed round does not carry the fill's pending writes.
    syncFile(file);
    std::printf("stored %d files of %lld bytes on the server in %s s (db::storeFiles, one "
                "commit)\n",
                count, size, qPrintable(filled.value(QStringLiteral("seconds"))));
    std::fflush(stdout);

    enum { kProgram, kRaw, kKinds };
    const char* const modes[kKinds] = {"export-program", "export-raw"};
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    int fresh = 0;
    // Each export gets its own numbered output folder, and the database is warmed and everything
    // synced first, so timing starts from a warm file with no pending writes.
    const auto exportOver = [&](const Link& link, int kind) {
        const QString output = s.filePath(QStringLiteral("export-out-%1").arg(++fresh));
        QDir().mkpath(output);
        warmFile(file);
        ::sync();
        Figures f = runChild(
            {QLatin1String(modes[kind]), s.base().path(), run.path(file, link.port), output},
            kChildTimeout);
        // Every file there, its source byte for byte.
        const QFileInfoList saved = QDir(output).entryInfoList(QDir::Files);
        qint64 bytes = 0;
        // True only if exactly count files came back; any name missing from the list, or content
        // that differs from its source, also makes it false.
        bool same = saved.size() == count;
        for (const QFileInfo& info : saved) {
            bytes += info.size();
            same = same && names.contains(info.fileName()) &&
                   sameContent(QDir(sources).filePath(info.fileName()), info.filePath());
        }
        // The byte total goes into the figures as written, which the round line prints for both
        // kinds.
        f.insert(QStringLiteral("written"), QString::number(bytes));
        // A wrong file set or byte total drops the seconds, so the run's rate, files a second and
        // ratio turn invalid.
        if (!same || bytes != total) f.remove(QStringLiteral("seconds"));
        // The output is removed once checked, so disk use stays at one export's worth.
        QDir(output).removeRecursively();
        return f;
    };
    const auto mbs = [total](const Figures& f) { return remote::mbs(total, f); };
    // Files a second from the child's seconds; 200 files in 4 s give 50, and a run with no
    // positive time gives -1.
    const auto perSecond = [count](const Figures& f) {
        return seconds(f) > 0 ? count / seconds(f) : -1.0;
    };
    const QString what = QStringLiteral("%1 x %2 bytes").arg(count).arg(size);
    for (int r = 0; r < s.rounds; ++r)
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            // Both kinds' order turns with the round, and each run can fail the session as soon as
            // it ends.
            for (int p : roundOrder(kKinds, r)) {
                at[p] << exportOver(link, p);
                order << QLatin1String(modes[p]);
                s.fail(seconds(at[p].last()) < 0);
            }
            const Figures& program = at[kProgram].last();
            std::printf(
                "  export %s round %d, %s (%s): program %s files/s %s MB/s (%s lanes attached, "
                "round trip %s ms), raw %s files/s %s MB/s; raw/program %s; written %s / %s "
                "bytes\n",
                qPrintable(what), r + 1, qPrintable(link.label),
                qPrintable(order.join(QStringLiteral(", "))),
                qPrintable(cell(perSecond(program), 0)), qPrintable(cell(mbs(program), 2)),
                qPrintable(program.value(QStringLiteral("lanes"), QStringLiteral("?"))),
                qPrintable(program.value(QStringLiteral("round_trip_ms"), QStringLiteral("?"))),
                qPrintable(cell(perSecond(at[kRaw].last()), 0)),
                qPrintable(cell(mbs(at[kRaw].last()), 2)),
                qPrintable(cell(ratio(at[kRaw].last(), program), 3)),
                qPrintable(program.value(QStringLiteral("written"), QStringLiteral("?"))),
                qPrintable(at[kRaw].last().value(QStringLiteral("written"), QStringLiteral("?"))));
            std::fflush(stdout);
        }
    QDir(sources).removeRecursively();
    // Removed only after all rounds, since every round reads the same stored rows.
    QFile::remove(file);

    std::printf("\n");
    Table table({QStringLiteral("export %1").arg(what), QStringLiteral("link"),
                 QStringLiteral("files/s, rounds"), QStringLiteral("median files/s"),
                 QStringLiteral("median MB/s"), QStringLiteral("raw/program, rounds"),
                 QStringLiteral("median"), QStringLiteral("lanes"), QStringLiteral("peak RSS MiB")},
                2);
    const char* const labels[kKinds] = {"export, program", "export, raw loop"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> perRound, rates, ratios;
            QStringList lanes;
            for (int r = 0; r < list.size(); ++r) {
                perRound << perSecond(list[r]);
                rates << mbs(list[r]);
                // Only the program row gets ratios: the raw loop's time over the program's in the
                // same round r.
                if (k == kProgram) ratios << ratio(runs[l][kRaw][r], list[r]);
                const QString n = list[r].value(QStringLiteral("lanes"));
                if (!n.isEmpty() && !lanes.contains(n)) lanes << n;
            }
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(perRound, 0),
                       cell(median(valid(perRound)), 0), cell(median(valid(rates)), 2),
                       ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3),
                       lanes.join(QLatin1Char('/')),
                       peakMiB(list) < 0 ? QString() : cell(peakMiB(list), 0)});
        }
    table.print();
    // BENCH_EXPORT_RAW_SYNC is read here only to choose the legend's wording; exactly 0 picks the
    // not-synced text.
    std::printf(
        "MB/s: 10^6 bytes a second of all %d files. Program: db::exportBlobs (Replace, each "
        "file synced)\nof the list's rows, reading side by side on db::Lanes made for the "
        "run (defaultCount; whether\nthey join follows the round trip), their attaching "
        "included; lanes: the attachments besides\nthe export's own at its end. Raw loop: "
        "each BLOB in turn on one handle, opened, its segments\ngot and written to a file, "
        "closed; %s.\nraw/program: the raw loop's time over the program's (above 1: the "
        "program was faster).\nEvery file checked against its source. Peak RSS: the child's "
        "VmHWM, the largest of the rounds.\n",
        count,
        qEnvironmentVariable("BENCH_EXPORT_RAW_SYNC") == QLatin1String("0")
            ? "not synced (BENCH_EXPORT_RAW_SYNC=0), unlike the program's"
            : "each file synced (fdatasync) and renamed, as the program's");
}

} // namespace

// Registers the three child modes that parent starts by name, with parent itself, through
// benchMain.
int main(int argc, char** argv) {
    // Arguments: a folder to work in, the database as "host/port:path", then the sources'
    // folder (fill) or the output folder.
    return benchMain(
        argc, argv,
        {"bench_remote_export",
         serverModes(false, {serverMode("export-fill",
                                        [](const ServerArgs& a) {
                                            // Each mode takes only the first rest argument, the
                                            // sources' folder for the fill or the output folder
                                            // otherwise; QList::value gives an empty string when
                                            // it is absent.
                                            return fillExport(a.folder, a.rest.value(0), a.server);
                                        }),
                             serverMode("export-program",
                                        [](const ServerArgs& a) {
                                            return exportProgram(a.folder, a.rest.value(0),
                                                                 a.server);
                                        }),
                             serverMode("export-raw",
                                        [](const ServerArgs& a) {
                                            return exportRaw(a.folder, a.rest.value(0), a.server);
                                        })}),
         parent});
}
