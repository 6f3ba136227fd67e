// A backup of a collection through db::backup beside gbak -b of the same database, same
// rounds: an embedded 1 GiB collection (BENCH_BACKUP_MIB; --quick 64 MiB) to a local file, and
// a smaller one on a private server (BENCH_BACKUP_REMOTE_MIB, default 256; --quick 32) streamed
// to this computer over 127.0.0.1 and over bench/latency-proxy.py at 10 ms each way capped at
// 100 Mbit, beside gbak's own streaming through the server's service manager and a plain TCP
// copy of the backup's bytes over the same link. The program's backups are not read back
// (gbak does not check either); one more run with the check shows its cost.

#include "BenchUtil.h"
#include "Paths.h"
#include "RemoteSetup.h"

#include "db/Backup.h"
#include "db/Error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

using namespace bench;
using remote::kChildTimeout;
using remote::Link;

namespace {

QString num(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// Noise files of 64 MiB (smaller at the end) that make up bytes, in folder.
QStringList makeSources(const QString& folder, qint64 bytes) {
    // For example, 150 MiB makes part-0000 and part-0001 of 64 MiB and part-0002 of 22 MiB, each
    // with its own seed i*7919+3.
    QDir().mkpath(folder);
    QStringList files;
    for (qint64 left = bytes, i = 0; left > 0; ++i) {
        const qint64 size = std::min<qint64>(left, 64 << 20);
        files << QDir(folder).filePath(
            QStringLiteral("part-%1.bin").arg(i, 4, 10, QLatin1Char('0')));
        makeFile(files.last(), size, quint64(i) * 7919u + 3);
        left -= size;
    }
    return files;
}

// "backup FOLDER DATABASE OUTPUT VERIFY": db::backup of the folder's test.gdb (DATABASE empty)
// or of "host/port:path" to OUTPUT. Figures: seconds, bytes.
Figures backupProgram(const QStringList& a) {
    db::Settings settings;
    settings.database =
        a.value(1).isEmpty() ? QDir(a.value(0)).filePath(QStringLiteral("test.gdb")) : a.value(1);
    if (!a.value(1).isEmpty()) settings = remote::serverSettings(a.value(1));
    // Removed first, so the size read afterwards is this run's output.
    QFile::remove(a.value(2));
    QElapsedTimer clock;
    clock.start();
    // VERIFY "1" turns on the read-back check; any other value leaves it off. Any outcome but
    // Finished throws.
    if (db::backup(settings.connectionParams(), a.value(2), nullptr, {},
                   a.value(3) == QLatin1String("1")) != db::Outcome::Finished)
        throw db::Error(QStringLiteral("the backup did not finish"));
    // Times only db::backup, not the child process's start.
    return {{QStringLiteral("seconds"), num(clock.nsecsElapsed() / 1e9, 3)},
            {QStringLiteral("bytes"), QString::number(QFileInfo(a.value(2)).size())}};
}

Figures gbakRun(const QStringList& arguments, const QString& output) {
    QFile::remove(output);
    // "seconds" is set only for a positive time, so rateOf gives -1 for a failed or cut-off run.
    // "bytes" is recorded either way.
    const double t = timeCommand(QStringLiteral("bash"), arguments, kChildTimeout);
    Figures f;
    if (t > 0) f.insert(QStringLiteral("seconds"), num(t, 3));
    f.insert(QStringLiteral("bytes"), QString::number(QFileInfo(output).size()));
    return f;
}

// Single-quotes for bash, turning each ' into '\''. For example, it's becomes 'it'\''s'.
QString quoted(const QString& s) {
    QString q = s;
    q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// How long gbak's streaming over a server link may take before it is cut off.
constexpr int kGbakSeconds = 300;

double rateOf(const Figures& f) {
    // For example, 500,000,000 bytes in 4 s gives 125.0.
    return seconds(f) > 0 ? figure(f, "bytes") / seconds(f) / 1e6 : -1.0;
}

void parent(Session& s) {
    const qint64 localBytes = sizeFromEnv("BENCH_BACKUP_MIB", s.quick ? 64 : 1024);
    const qint64 remoteBytes = sizeFromEnv("BENCH_BACKUP_REMOTE_MIB", s.quick ? 32 : 256);

    // ---- Embedded (BENCH_ONLY=server leaves it out; BENCH_ONLY=embedded the rest).
    const QString only = qEnvironmentVariable("BENCH_ONLY");
    if (only != QLatin1String("server")) {
        const QString folder = s.filePath(QStringLiteral("local"));
        QDir().mkpath(folder);
        const QString sources = s.filePath(QStringLiteral("sources"));
        makeSources(sources, localBytes);
        Figures filled;
        // "fill" runs only when "create-local" succeeded. Otherwise filled stays empty and the
        // check below throws.
        if (!runChild({QStringLiteral("create-local"), folder}, kChildTimeout).isEmpty())
            filled = runChild({QStringLiteral("fill"), folder, QString(), sources}, kChildTimeout);
        // The sources go before the rounds, once they are stored.
        QDir(sources).removeRecursively();
        if (filled.value(QStringLiteral("stored")).toLongLong() != localBytes)
            throw db::Error(QStringLiteral("could not store the local collection"));
        const QString database = QDir(folder).filePath(QStringLiteral("test.gdb"));
        syncFile(database);
        enum { kProgram, kGbak, kKinds };
        std::printf("embedded collection: %lld MiB in %s rows, database %lld MiB\n",
                    localBytes >> 20, qPrintable(filled.value(QStringLiteral("rows"))),
                    QFileInfo(database).size() >> 20);
        std::fflush(stdout);
        const QString out = s.filePath(QStringLiteral("out.fbk"));
        QList<QList<Figures>> local(kKinds);
        for (int r = 0; r < s.rounds; ++r) {
            QStringList order;
            for (int k : roundOrder(kKinds, r)) {
                // The same database file is warmed before each run, whichever kind comes first in
                // the round.
                warmFile(database);
                if (k == kProgram) {
                    local[k] << runChild({QStringLiteral("backup"), folder, QString(), out, "0"},
                                         kChildTimeout);
                    order << QStringLiteral("program");
                } else {
                    // Runs through bash -c, with both paths quoted.
                    local[k] << gbakRun(
                        {QStringLiteral("-c"), QStringLiteral("gbak -b -user SYSDBA %1 %2")
                                                   .arg(quoted(database), quoted(out))},
                        out);
                    order << QStringLiteral("gbak");
                }
                // Marks the session failed when seconds(...) is negative, for either kind.
                s.fail(seconds(local[k].last()) < 0);
                QFile::remove(out);
            }
            std::printf("  embedded round %d (%s): program %s s %s MB/s, gbak -b %s s %s MB/s\n",
                        r + 1, qPrintable(order.join(QStringLiteral(", "))),
                        qPrintable(cell(seconds(local[kProgram].last()), 2)),
                        qPrintable(cell(rateOf(local[kProgram].last()), 1)),
                        qPrintable(cell(seconds(local[kGbak].last()), 2)),
                        qPrintable(cell(rateOf(local[kGbak].last()), 1)));
            std::fflush(stdout);
        }
        // One extra run with the read-back check. It is printed only and kept out of the rates and
        // the target.
        const Figures checked =
            runChild({QStringLiteral("backup"), folder, QString(), out, "1"}, kChildTimeout);
        QFile::remove(out);
        QList<double> programRates, gbakRates;
        for (int r = 0; r < s.rounds; ++r) {
            programRates << rateOf(local[kProgram][r]);
            gbakRates << rateOf(local[kGbak][r]);
        }
        // A ratio of medians of the valid rates. For example, 400 over 420 MB/s gives 0.952, which
        // meets the 0.9 target.
        const double localRatio = median(valid(programRates)) / median(valid(gbakRates));
        std::printf(
            "embedded: program %s MB/s, gbak -b %s MB/s (medians), program/gbak %s; with the "
            "read-back check %s s (%s MB/s of backup)\n",
            qPrintable(cell(median(valid(programRates)), 1)),
            qPrintable(cell(median(valid(gbakRates)), 1)), qPrintable(cell(localRatio, 3)),
            qPrintable(cell(seconds(checked), 2)), qPrintable(cell(rateOf(checked), 1)));
        std::fflush(stdout);
        s.target(QStringLiteral("embedded backup >= 0.9 of gbak -b's rate"), localRatio >= 0.9);
        QFile::remove(database);
    }
    // BENCH_ONLY=embedded stops after the embedded part.
    if (only == QLatin1String("embedded")) return;
    const QString out = s.filePath(QStringLiteral("out.fbk"));
    // ---- A server: direct and over the capped link.
    enum { kProgram, kGbak, kKinds };
    // Asks for both copy proxies and the capped link. Its destructor stops them and the server
    // when parent returns.
    const remote::Setup run(s, {true, true});
    const QString file = run.file(QStringLiteral("backup.fdb"));
    const QString remoteSources = s.filePath(QStringLiteral("remote-sources"));
    makeSources(remoteSources, remoteBytes);
    Figures stored;
    // The server's database is filled only when "create" succeeded. "fill" gets the base folder,
    // the server path and the sources.
    if (run.create(file))
        stored = runChild({QStringLiteral("fill"), s.base().path(), run.path(file), remoteSources},
                          kChildTimeout);
    QDir(remoteSources).removeRecursively();
    if (stored.value(QStringLiteral("stored")).toLongLong() != remoteBytes)
        throw db::Error(QStringLiteral("could not store the server's collection"));
    syncFile(file);
    std::printf("server collection: %lld MiB, database %lld MiB\n", remoteBytes >> 20,
                QFileInfo(file).size() >> 20);
    std::fflush(stdout);
    // Visits the direct link and the capped link; the label test skips the uncapped proxy.
    for (const Link& link : run.links()) {
        if (link.label.contains(QStringLiteral("proxy")) &&
            !link.label.contains(QStringLiteral("Mbit")))
            continue; // the uncapped proxy adds nothing here
        QList<QList<Figures>> runs(kKinds);
        for (int r = 0; r < s.rounds; ++r) {
            for (int k : roundOrder(kKinds, r)) {
                warmFile(file);
                // gbak's streaming crawls over the capped link: once is enough to tell.
                const bool slow = link.label.contains(QStringLiteral("Mbit"));
                // On the capped link gbak runs in round 1 only; later rounds repeat its figures,
                // so runs[kGbak] still holds one entry per round. For example, with 3 rounds it
                // holds [a, a, a].
                if (k == kGbak && slow && r > 0) {
                    runs[k] << runs[k].last();
                    continue;
                }
                if (k == kProgram)
                    runs[k] << runChild({QStringLiteral("backup"), s.base().path(),
                                         run.path(file, link.port), out, "0"},
                                        kChildTimeout);
                else
                    runs[k] << gbakRun(
                        {QStringLiteral("-c"),
                         QStringLiteral("timeout %5 gbak -b -se 127.0.0.1/%1:service_mgr -user "
                                        "SYSDBA -password %2 %3 stdout > %4")
                             .arg(link.port)
                             .arg(quoted(run.server.password), quoted(file), quoted(out))
                             .arg(kGbakSeconds)},
                        out);
                // gbak's own streaming may crawl over a slow link: cut off, it is only a
                // reference.
                if (k == kProgram) s.fail(seconds(runs[k].last()) < 0);
                // Runs once, in round 1, when the program's backup succeeded and the link has a
                // copy path. The backup's own output and its size are the copy's source and total.
                if (k == kProgram && r == 0 && link.copyTarget > 0 && seconds(runs[k].last()) > 0) {
                    // The link's own rate for the same bytes, once.
                    const qint64 bytes = QFileInfo(out).size();
                    const Figures copy = remote::copyOver(link, {out}, bytes);
                    std::printf("  %s: TCP copy of the backup's %lld bytes %s s, %s MB/s\n",
                                qPrintable(link.label), bytes, qPrintable(cell(seconds(copy), 2)),
                                qPrintable(cell(remote::mbs(bytes, copy), 2)));
                    if (link.label.contains(QStringLiteral("Mbit"))) {
                        // For example, the program at 10 MB/s and the copy at 11.5 MB/s gives
                        // 0.870.
                        const double share = rateOf(runs[k].last()) / remote::mbs(bytes, copy);
                        std::printf("  program / link (round 1): %s\n", qPrintable(cell(share, 3)));
                    }
                }
                // out is removed after every run, so the copy above has to happen before this
                // point.
                QFile::remove(out);
            }
            std::printf("  %s round %d: program %s s %s MB/s, gbak -se stdout %s s %s MB/s\n",
                        qPrintable(link.label), r + 1,
                        qPrintable(cell(seconds(runs[kProgram].last()), 2)),
                        qPrintable(cell(rateOf(runs[kProgram].last()), 2)),
                        qPrintable(cell(seconds(runs[kGbak].last()), 2)),
                        qPrintable(cell(rateOf(runs[kGbak].last()), 2)));
            std::fflush(stdout);
        }
        QList<double> p, g;
        for (int r = 0; r < s.rounds; ++r) {
            p << rateOf(runs[kProgram][r]);
            g << rateOf(runs[kGbak][r]);
        }
        std::printf("%s: program %s MB/s, gbak %s MB/s (medians)\n", qPrintable(link.label),
                    qPrintable(cell(median(valid(p)), 2)), qPrintable(cell(median(valid(g)), 2)));
        // Only the capped link has a target: 100 Mbit / 8 = 12.5 MB/s, and 0.7 of that is 8.75
        // MB/s.
        if (link.label.contains(QStringLiteral("Mbit")))
            s.target(QStringLiteral("backup over 20 ms + %1 Mbit >= 0.7 of the link (%2 MB/s)")
                         .arg(remote::kMbit)
                         .arg(remote::kMbit / 8.0, 0, 'f', 1),
                     median(valid(p)) >= 0.7 * remote::kMbit / 8.0);
        std::fflush(stdout);
    }
    QFile::remove(file);
}

} // namespace

int main(int argc, char** argv) {
    return benchMain(
        argc, argv,
        {"bench_backup",
         {remote::createMode(),
          remote::tcpCopyMode(),
          {"create-local", [](const QStringList& a) { return createDatabase(a.value(0)); }},
          {"fill",
           [](const QStringList& a) {
               // The command line gives folder, database, sources, while fillExport takes folder,
               // sources, settings; an empty database means default settings.
               return fillExport(a.value(0), a.value(2),
                                 a.value(1).isEmpty() ? db::Settings{}
                                                      : remote::serverSettings(a.value(1)));
           }},
          {"backup", backupProgram}},
         parent,
         3,
         1});
}
