/*
 * Shared helpers for the benchmark programs: benchMain either runs one named child mode or drives
 * a parent Session that repeats measurements in rotating rounds. A child does its work under
 * runChildMode and prints its figures as one "RESULT key=value ..." line; runChild starts the same
 * executable with "--child" and parses that line back into Figures, returning empty Figures on any
 * failure. The parent keeps the best run per path with bestOf, marks failures through
 * Session::fail, and prints rows with Table and targets through Session::finish, whose status is
 * the program's exit code. StallMeter times how long the event loop was kept from ticking, and the
 * file helpers make, compare, warm and sync test data.
 */
#include "BenchUtil.h"

#include "db/Client.h"
#include "db/Error.h"
#include "ui/Feedback.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <unistd.h>

namespace bench {

namespace {

// Reads a field of Linux's /proc/self/status, whose lines look like "VmRSS:   12345 kB", and
// returns the first number after the colon; -1 when the file cannot be opened or the field is
// absent.
qint64 statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text)) return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// One MiB, the block size for writing, reading and comparing files.
constexpr qint64 kBlock = 1 << 20;

} // namespace

// Quick mode comes from a "--quick" argument anywhere after the program name, or from BENCH_QUICK
// set to exactly "1".
bool quickMode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) return true;
    return qEnvironmentVariable("BENCH_QUICK") == QLatin1String("1");
}

QString tempBase() {
    const QString base = qEnvironmentVariable("BENCH_TMPDIR");
    return base.isEmpty() ? QDir::tempPath() : base;
}

qint64 peakRssKiB() {
    return statusKiB("VmHWM");
}
qint64 currentRssKiB() {
    return statusKiB("VmRSS");
}

// On Linux, writing "5" to clear_refs resets the peak resident size, so VmHWM read afterwards
// covers only what follows; if the file cannot be opened the peak is left as it was.
void resetPeakRss() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

// Takes the list by value so sorting leaves the caller's list alone; -1 on empty matches the "no
// figure" value the other helpers use. Example: {3, 1, 2, 4} sorts to 1,2,3,4 and gives (2 + 3) /
// 2 = 2.5.
double median(QList<double> values) {
    if (values.isEmpty()) return -1;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs that lack the key are skipped, so the median covers only runs that reported it.
double medianOf(const QList<Figures>& runs, const char* key) {
    QList<double> values;
    for (const Figures& f : runs)
        if (f.contains(QLatin1String(key))) values << f.value(QLatin1String(key)).toDouble();
    return median(values);
}

// Rotates the paths by the round and reverses odd rounds. Example with n = 3: round 0 gives 0,1,2;
// round 1 rotates to 1,2,0 and reverses to 0,2,1; round 2 gives 2,0,1.
QList<int> roundOrder(int n, int round) {
    QList<int> order;
    for (int i = 0; i < n; ++i)
        order << (i + round) % n;
    // Odd rounds backwards too: rotation alone would give each path the same predecessor. Not
    // for two: reversed, the rotated pair is the first order again.
    if (round % 2 && n > 2) std::reverse(order.begin(), order.end());
    return order;
}

// The variable is read in MiB and returned in bytes; an unparsable, zero or negative value falls
// back. Example: "8" gives 8 << 20 = 8388608.
qint64 sizeFromEnv(const char* name, qint64 fallbackMiB) {
    bool ok = false;
    const qint64 mib = qEnvironmentVariable(name).toLongLong(&ok);
    return (ok && mib > 0 ? mib : fallbackMiB) << 20;
}

// User plus system CPU time of a getrusage sample, in milliseconds.
double cpuMs(const rusage& use) {
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// Tracing is switched on by BENCH_TRACE being set at all, whatever its value.
StallMeter::StallMeter() : m_trace(qEnvironmentVariableIsSet("BENCH_TRACE")) {
    m_clock.start();
    m_ticker.setTimerType(Qt::PreciseTimer);
    // A 10 ms precise tick: a gap between ticks much longer than that is time the event loop could
    // not run.
    m_ticker.setInterval(10);
    QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
    m_ticker.start();
}

// Starts a phase: the longest gap restarts at zero and both the last tick and the phase start move
// to now, so a gap from before the phase does not count.
void StallMeter::begin(const char* name) {
    m_phase = name;
    m_longest = 0;
    m_lastTick = m_phaseStart = m_clock.nsecsElapsed();
    // RUSAGE_THREAD is Linux's per-thread usage; the trace reports deltas against this sample.
    if (m_trace) ::getrusage(RUSAGE_THREAD, &m_lastUse);
}

double StallMeter::longestMs() const {
    // Includes the gap still open since the last tick, so a stall that is still going on when the
    // phase ends is counted.
    return std::max(m_longest, m_clock.nsecsElapsed() - m_lastTick) / 1e6;
}

double StallMeter::elapsedMs() const {
    return (m_clock.nsecsElapsed() - m_phaseStart) / 1e6;
}

void StallMeter::tick() {
    const qint64 now = m_clock.nsecsElapsed();
    if (m_trace) {
        rusage use{};
        ::getrusage(RUSAGE_THREAD, &use);
        // Only gaps over 20 ms, twice the interval, are printed, with the faults, context switches
        // and CPU time since the previous tick.
        if (now - m_lastTick > 20000000)
            std::fprintf(stderr,
                         "gap %.1f ms ending %.1f ms into %s: major faults %ld, minor %ld, "
                         "voluntary switches %ld, forced %ld, cpu %.1f ms\n",
                         (now - m_lastTick) / 1e6, (now - m_phaseStart) / 1e6, m_phase,
                         use.ru_majflt - m_lastUse.ru_majflt, use.ru_minflt - m_lastUse.ru_minflt,
                         use.ru_nvcsw - m_lastUse.ru_nvcsw, use.ru_nivcsw - m_lastUse.ru_nivcsw,
                         cpuMs(use) - cpuMs(m_lastUse));
        m_lastUse = use;
    }
    m_longest = std::max(m_longest, now - m_lastTick);
    m_lastTick = now;
}

// Writes size bytes of xorshift64 output in 1 MiB blocks, then flushes and fsyncs so the data is
// on disk before anything is timed; a failure to create or write ends the program through qFatal.
void makeFile(const QString& path, qint64 size, quint64 seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot create %s", qPrintable(path));
    std::vector<quint64> block(kBlock / sizeof(quint64));
    // Setting the low bit keeps the state nonzero: xorshift started from zero would only ever
    // produce zeros.
    quint64 x = seed | 1;
    for (qint64 done = 0; done < size;) {
        for (quint64& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last block is cut to what is left, so a 1.5 MiB file gets one full block and then
        // 0.5 MiB.
        const qint64 n = std::min(kBlock, size - done);
        if (file.write(reinterpret_cast<const char*>(block.data()), n) != n)
            qFatal("cannot write %s", qPrintable(path));
        done += n;
    }
    file.flush();
    ::fsync(file.handle());
}

// Compares sizes first, then 1 MiB blocks; any failed open, a short read on one side or a read
// error counts as different.
bool sameContent(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    QByteArray ba(kBlock, Qt::Uninitialized), bb(kBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 na = fa.read(ba.data(), kBlock);
        const qint64 nb = fb.read(bb.data(), kBlock);
        if (na != nb || na < 0) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.constData(), bb.constData(), na) != 0) return false;
    }
}

// Both folders must hold exactly count files, and each source name must exist in the saved folder
// with the same bytes.
bool sameFiles(const QString& sources, const QString& saved, int count) {
    const QStringList names = QDir(sources).entryList(QDir::Files, QDir::Name);
    if (names.size() != count || QDir(saved).entryList(QDir::Files).size() != count) return false;
    for (const QString& name : names)
        if (!sameContent(sources + QLatin1Char('/') + name, saved + QLatin1Char('/') + name))
            return false;
    return true;
}

// A run without "seconds" reads as -1, the failed-measurement value.
double seconds(const Figures& f) {
    return f.value(QStringLiteral("seconds"), QStringLiteral("-1")).toDouble();
}

// How many times longer the other tool took than the program: 6 s against 4 s gives 1.5. It is -1
// when either side has no time.
double ratio(const Figures& other, const Figures& program) {
    return seconds(other) > 0 && seconds(program) > 0 ? seconds(other) / seconds(program) : -1;
}

// Negative values, the failed marker, print as "x".
QString cell(double value, int decimals) {
    return value < 0 ? QStringLiteral("x") : QString::number(value, 'f', decimals);
}

void printRound(qint64 size, int round, const QStringList& order, const Figures& program,
                const Figures& raw, const Figures& qt) {
    std::printf("  %s round %d (%s): program %s s, raw %s s, QIBASE %s s; raw/program %s, "
                "QIBASE/program %s\n",
                qPrintable(mib(size)), round + 1, qPrintable(order.join(QStringLiteral(", "))),
                qPrintable(cell(seconds(program))), qPrintable(cell(seconds(raw))),
                qPrintable(cell(seconds(qt))), qPrintable(cell(ratio(raw, program), 3)),
                qPrintable(cell(ratio(qt, program), 3)));
    std::fflush(stdout);
}

// Reads the whole file and discards it, so that later reads find it in the page cache.
void warmFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray block(kBlock, Qt::Uninitialized);
    while (file.read(block.data(), kBlock) > 0) {
    }
}

// Syncs through a read-only handle; a file that cannot be opened is skipped.
void syncFile(const QString& path) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) ::fsync(file.handle());
}

// Prints the figures as the single "RESULT" line that runChild looks for; keys and values are
// joined with spaces and "=", so runChild splits them back at the first "=".
void report(const Figures& figures) {
    QString line = QStringLiteral("RESULT");
    for (auto it = figures.cbegin(); it != figures.cend(); ++it)
        line += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int runChildMode(int argc, char** argv, bool widgets, bool ourClient,
                 const std::function<Figures(const QStringList&)>& mode) {
    // Offscreen unless a platform is already chosen, so children run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    db::Client::useUserLockFolder();
    // The Qt driver's children leave the library to the driver, so that their memory is its own.
    if (ourClient && !db::Client::load()) {
        std::fprintf(stderr, "cannot load %s\n", db::Client::defaultLibrary);
        return 1;
    }
    std::unique_ptr<QCoreApplication> app;
    if (widgets)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    // A failure shown in the error box would otherwise wait for a click that never comes.
    bool failed = false;
    // The hook only records the failure; the figures are then not reported and the child exits
    // with 1.
    ui::setErrorBoxHook([&failed](const QString& text) {
        std::fprintf(stderr, "error box: %s\n", qPrintable(text));
        failed = true;
    });
    // Drops the program path, "--child" and the mode name, leaving the mode's own arguments.
    const QStringList arguments = QCoreApplication::arguments().mid(3);
    try {
        const Figures figures = mode(arguments);
        if (failed) return 1;
        report(figures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Every failure, whether the child does not start, times out, exits badly or prints no RESULT
// line, returns empty Figures, which bestOf and rowsOf count as a failed run.
Figures runChild(const QStringList& arguments, int timeoutSeconds) {
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{QStringLiteral("--child")} + arguments);
    child.start();
    if (!child.waitForStarted()) {
        std::fprintf(stderr, "cannot start child: %s\n", qPrintable(child.errorString()));
        return {};
    }
    // The Firebird client ignores SIGTERM; kill() is SIGKILL.
    if (!child.waitForFinished(timeoutSeconds * 1000)) {
        child.kill();
        child.waitForFinished();
        std::fprintf(stderr, "child %s timed out after %d s\n", qPrintable(arguments.join(' ')),
                     timeoutSeconds);
        return {};
    }
    // Standard error is read in any case, to be shown when the child fails.
    const QByteArray errors = child.readAllStandardError();
    // BENCH_TRACE: the child's own account of its stalls.
    if (qEnvironmentVariableIsSet("BENCH_TRACE") && !errors.isEmpty())
        std::fprintf(stderr, "%s", errors.constData());
    Figures figures;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT ")) continue;
        // Skips the 7 characters of "RESULT ", then takes each space-separated pair apart at its
        // first "="; pairs with no key or no "=" are ignored.
        for (const QByteArray& pair : line.mid(7).split(' ')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq > 0)
                figures.insert(QString::fromUtf8(pair.left(eq)),
                               QString::fromUtf8(pair.mid(eq + 1)));
        }
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 || figures.isEmpty()) {
        std::fprintf(stderr, "child %s failed (exit %d):\n%s\n", qPrintable(arguments.join(' ')),
                     child.exitCode(), errors.constData());
        return {};
    }
    return figures;
}

// BENCH_REPEATS, if a positive integer, overrides the program's round count.
int repeats(int fallback) {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("BENCH_REPEATS", &ok);
    return ok && n > 0 ? n : fallback;
}

// Keeps all figures of the fastest run, but for each worstKeys entry the largest value over all
// timed runs. Example: runs {seconds 2.0, hwm 100} and {seconds 1.5, hwm 80} give seconds 1.5, hwm
// 100 and runs "2.00/1.50". Runs without seconds add "x" to runs and nothing else.
Figures bestOf(const QList<Figures>& runs, const QStringList& worstKeys) {
    const QString secondsKey = QStringLiteral("seconds");
    Figures best;
    QStringList all;
    for (const Figures& run : runs) {
        if (!run.contains(secondsKey)) {
            all << QStringLiteral("x");
            continue;
        }
        all << QString::number(run.value(secondsKey).toDouble(), 'f', 2);
        if (best.isEmpty() ||
            run.value(secondsKey).toDouble() < best.value(secondsKey).toDouble()) {
            // The fastest run replaces best wholesale, so worst values gathered from earlier runs
            // are carried over before they are compared again.
            Figures kept = best;
            best = run;
            for (const QString& key : worstKeys)
                if (kept.contains(key)) best.insert(key, kept.value(key));
        }
        for (const QString& key : worstKeys)
            if (run.contains(key) &&
                (!best.contains(key) || run.value(key).toDouble() > best.value(key).toDouble()))
                best.insert(key, run.value(key));
    }
    if (!best.isEmpty()) best.insert(QStringLiteral("runs"), all.join(QLatin1Char('/')));
    return best;
}

// Runs the event loop, waiting at most 5 ms at a time, until done() holds or ten minutes pass, and
// throws db::Error when it still does not hold.
void spin(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 600000)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (!done()) throw db::Error(QStringLiteral("timed out"));
}

// Wall time from start to finish, in seconds; -1 if the program does not finish in time or exits
// with a failure. Output is merged so the failure message shows both channels.
double timeCommand(const QString& program, const QStringList& arguments, int timeoutSeconds) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutSeconds * 1000)) {
        process.kill();
        process.waitForFinished();
        std::fprintf(stderr, "%s did not finish\n", qPrintable(program));
        return -1;
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed:\n%s\n", qPrintable(program),
                     process.readAll().constData());
        return -1;
    }
    return seconds;
}

QString num(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// Whole MiB, rounded down by the shift.
QString mib(qint64 bytes) {
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
}

// Decimal megabytes per second; "-" when there is no positive time.
QString rate(qint64 bytes, double seconds) {
    return seconds > 0 ? QString::number(bytes / seconds / 1e6, 'f', 1) : QStringLiteral("-");
}

QString kibAsMib(const QString& kib) {
    bool ok = false;
    const double value = kib.toDouble(&ok);
    return ok ? QString::number(value / 1024, 'f', 1) : QStringLiteral("-");
}

QString verdict(bool met) {
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

// Columns are as wide as their widest cell, the first m_left are left-justified and the rest
// right-justified, with two spaces between. The first row is the header: the dashes under it span
// every column plus the gaps, so widths 4 and 6 give 4 + 2 + 6 = 12 dashes.
void Table::print() const {
    QList<int> widths;
    for (const QStringList& row : m_rows)
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths << 0;
            widths[i] = std::max(widths[i], int(row[i].size()));
        }
    QTextStream out(stdout);
    for (int r = 0; r < m_rows.size(); ++r) {
        QString line;
        for (int i = 0; i < m_rows[r].size(); ++i) {
            const QString& cell = m_rows[r][i];
            if (i > 0) line += QStringLiteral("  ");
            line += i < m_left ? cell.leftJustified(widths[i]) : cell.rightJustified(widths[i]);
        }
        out << line << '\n';
        if (r == 0) {
            int total = 0;
            for (int w : widths)
                total += w + 2;
            out << QString(total - 2, QLatin1Char('-')) << '\n';
        }
    }
    out.flush();
}

// failed is only ever set, never cleared: a path fails when it has no best time or any of its runs
// was "x".
QList<Row> rowsOf(const QList<std::pair<QString, QList<Figures>>>& paths,
                  const QStringList& worstKeys, bool& failed) {
    QList<Row> rows;
    for (const auto& [path, list] : paths) {
        Row r{path, -1, bestOf(list, worstKeys)};
        r.seconds = r.figures.value(QStringLiteral("seconds"), QStringLiteral("-1")).toDouble();
        failed = failed || r.seconds < 0 || r.figures.value(QStringLiteral("runs")).contains('x');
        rows << r;
    }
    return rows;
}

// Sizes in bytes: 4 and 16 MiB in quick mode, otherwise 64 and 512 MiB.
QList<qint64> fileSizes(bool quick) {
    return quick ? QList<qint64>{4 << 20, 16 << 20}
                 : QList<qint64>{qint64(64) << 20, qint64(512) << 20};
}

QString roundsCell(const QList<double>& values, int decimals) {
    QStringList cells;
    for (double v : values)
        cells << cell(v, decimals);
    return cells.join(QLatin1Char('/'));
}

// Drops the negative failed markers before medians or other statistics.
QList<double> valid(const QList<double>& values) {
    QList<double> kept;
    for (double v : values)
        if (v >= 0) kept << v;
    return kept;
}

double figure(const Figures& f, const char* key) {
    return f.value(QLatin1String(key), QStringLiteral("-1")).toDouble();
}

// The largest hwm_kib over the runs, in MiB; -1 when no run reported it.
double peakMiB(const QList<Figures>& runs) {
    double peak = -1;
    for (const Figures& f : runs)
        if (f.contains(QStringLiteral("hwm_kib")))
            peak = std::max(peak, figure(f, "hwm_kib") / 1024);
    return peak;
}

// The temporary folder is made under tempBase(), which BENCH_TMPDIR can override; if it cannot be
// made, m_base stays empty and benchMain gives up when ready() is false.
Session::Session(const char* benchName, bool quickRun, int roundCount, bool children)
    : name(benchName), quick(quickRun), rounds(roundCount) {
    m_clock.start();
    auto base = std::make_unique<QTemporaryDir>(tempBase() + QLatin1Char('/') +
                                                QLatin1String(name) + QStringLiteral("-XXXXXX"));
    if (!base->isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder under %s\n", qPrintable(tempBase()));
        return;
    }
    m_base = std::move(base);
    std::printf("%s%s: files in %s, %s%d rounds\n", name, quick ? " (quick)" : "",
                qPrintable(m_base->path()), children ? "one child process per measurement, " : "",
                rounds);
    std::fflush(stdout);
}

void Session::target(const QString& what, bool met) {
    m_targets << QStringLiteral("  %1: %2").arg(what, verdict(met));
}

// Gives each path a list of its runs; each round measures the paths in roundOrder and appends to
// each path's list, and afterRound sees the round, its order and all runs so far.
Runs Session::inRounds(
    int paths, const std::function<Figures(int, int)>& measure,
    const std::function<void(int, const QList<int>&, const Runs&)>& afterRound) const {
    Runs runs(paths);
    for (int r = 0; r < rounds; ++r) {
        const QList<int> order = roundOrder(paths, r);
        for (int p : order)
            runs[p] << measure(p, r);
        if (afterRound) afterRound(r, order, runs);
    }
    return runs;
}

// Prints the targets and the total time; the return value becomes the program's exit status.
int Session::finish() {
    if (!m_targets.isEmpty())
        std::printf("\ntargets:\n%s\n", qPrintable(m_targets.join(QLatin1Char('\n'))));
    std::printf("\n%s took %.0f s\n", name, m_clock.elapsed() / 1e3);
    if (m_failed) std::printf("some measurement FAILED (see above)\n");
    std::fflush(stdout);
    return m_failed ? 1 : 0;
}

// "--child" picks a mode by name and returns its status, or 2 for an unknown one; anything else
// runs the parent.
int benchMain(int argc, char** argv, const Program& program) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        const char* wanted = argc > 2 ? argv[2] : "";
        for (const ChildMode& mode : program.modes)
            if (std::strcmp(mode.name, wanted) == 0)
                return runChildMode(argc, argv, mode.widgets, mode.ourClient, mode.run);
        QStringList known;
        for (const ChildMode& mode : program.modes)
            known << QLatin1String(mode.name);
        std::fprintf(stderr, "%s: unknown child mode \"%s\"; the modes: %s\n", program.name, wanted,
                     known.isEmpty() ? "none" : qPrintable(known.join(QStringLiteral(", "))));
        return 2;
    }
    const bool quick = quickMode(argc, argv);
    if (program.parentWidgets && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (program.parentClient) db::Client::useUserLockFolder();
    std::unique_ptr<QCoreApplication> app;
    if (program.parentWidgets)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    // The parent loads the client after creating its application, whereas runChildMode loads it
    // before.
    if (program.parentClient && !db::Client::load()) {
        std::fprintf(stderr, "cannot load %s\n", db::Client::defaultLibrary);
        return 1;
    }
    // quickRounds replaces rounds only in quick mode and only when positive, and BENCH_REPEATS
    // overrides either.
    Session session(
        program.name, quick,
        repeats(quick && program.quickRounds > 0 ? program.quickRounds : program.rounds),
        !program.modes.isEmpty());
    if (!session.ready()) return 1;
    // A failure shown in the error box would otherwise wait for a click that never comes.
    if (program.parentWidgets)
        ui::setErrorBoxHook([&session](const QString& text) {
            std::fprintf(stderr, "error box: %s\n", qPrintable(text));
            session.fail();
        });
    // An exception from the parent marks the session failed but still prints the summary through
    // finish().
    try {
        program.parent(session);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program.name, e.what());
        session.fail();
    }
    return session.finish();
}

} // namespace bench
