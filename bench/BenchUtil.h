#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <utility>

// What the benchmark programs share: quick mode, child processes that report one line of
// figures, memory readings, test files, and the printed table.
namespace bench {

// --quick on the command line or BENCH_QUICK=1: small sizes for a smoke run.
bool quickMode(int argc, char** argv);

// Where big temporary files go: BENCH_TMPDIR if set, else the system's temp folder.
QString tempBase();

// The file sizes the store and save benchmarks use: two small ones with --quick.
QList<qint64> fileSizes(bool quick);

// VmHWM and VmRSS of this process, in KiB (-1 when unknown).
qint64 peakRssKiB();
qint64 currentRssKiB();
// Sets VmHWM back to the current VmRSS, so that the next peak is one phase's own.
void resetPeakRss();

// User and system CPU time of a getrusage() reading, in ms.
double cpuMs(const rusage& use);

// How long the event loop of this (the GUI) thread was held: the longest gap between the ticks
// of a 10 ms timer, per phase. BENCH_TRACE=1 prints each gap over 20 ms with this thread's page
// faults, context switches and CPU time over it: a major fault or a forced switch points at the
// disk or the scheduler, not at the window's code.
class StallMeter {
public:
    StallMeter();
    // Starts a phase: its clock and its longest gap start now.
    void begin(const char* name);
    // The longest gap since begin(), the one still open up to now included, in ms.
    double longestMs() const;
    // Time since begin(), in ms.
    double elapsedMs() const;

private:
    void tick();
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_lastTick = 0, m_longest = 0, m_phaseStart = 0;
    const char* m_phase = "";
    bool m_trace = false;
    rusage m_lastUse{};
};

// Writes size bytes of xorshift noise: nothing compresses or deduplicates it.
void makeFile(const QString& path, qint64 size, quint64 seed);
bool sameContent(const QString& a, const QString& b);
// Whether saved holds count files, each its namesake in sources byte for byte.
bool sameFiles(const QString& sources, const QString& saved, int count);
// Reads a file whole, so that every measurement finds it in the page cache: the system's
// reclaim (DAMON here) evicts cold pages between measurements.
void warmFile(const QString& path);
// Pushes a file's dirty pages out, so that one measurement does not pay for the previous one.
void syncFile(const QString& path);

// The child side: the arguments after "--child", and the one line of figures it prints.
using Figures = QMap<QString, QString>;
void report(const Figures& figures);
// Runs a child mode: sets up the offscreen platform, the application (a widget one when asked),
// our client library when asked and the error hooks, then the mode with its arguments; prints
// any failure and returns the exit code.
int runChildMode(int argc, char** argv, bool widgets, bool ourClient,
                 const std::function<Figures(const QStringList&)>& mode);

// The parent side: runs this program with "--child" and the arguments; the figures it
// reported, or an empty map (the failure printed) when it failed.
Figures runChild(const QStringList& arguments, int timeoutSeconds);

// How often each measurement runs: BENCH_REPEATS if set, else the fallback.
int repeats(int fallback);
// Of the runs that completed (non-empty, with "seconds"), the fastest; the keys listed take their
// largest value over those runs instead, and "runs" lists every run's seconds ("x" for a failure).
// Empty when no run completed.
Figures bestOf(const QList<Figures>& runs, const QStringList& worstKeys);

// One path's line of a results table: its best run, as bestOf picks it.
struct Row {
    QString path;
    double seconds = -1;
    Figures figures;
};
// The rows of several paths; failed is set when a path has no complete run or a run broke.
QList<Row> rowsOf(const QList<std::pair<QString, QList<Figures>>>& paths,
                  const QStringList& worstKeys, bool& failed);

// The median of the values (the mean of the middle two for an even count); -1 when empty.
double median(QList<double> values);
// The median of one figure over the runs that have it.
double medianOf(const QList<Figures>& runs, const char* key);
// Round r's order of n paths: rotated by r, odd rounds reversed (of more than two paths), so
// that places and predecessors vary.
QList<int> roundOrder(int n, int round);
// Size in MiB from an environment variable, or the fallback.
qint64 sizeFromEnv(const char* name, qint64 fallbackMiB);

// Runs the event loop until done holds, at most ten minutes; throws when it never did.
void spin(const std::function<bool()>& done);

// Runs a command and returns its wall time in seconds, -1 when it failed.
double timeCommand(const QString& program, const QStringList& arguments, int timeoutSeconds);

// A run's "seconds", -1 when it has none.
double seconds(const Figures& f);
// raw/program or QIBASE/program of one round: above 1 means the program was faster; -1 when
// either run failed.
double ratio(const Figures& other, const Figures& program);
// A number with the given decimals, "x" for -1.
QString cell(double value, int decimals = 2);
// One round's line of the store and save benchmarks: the three paths' seconds and the ratios.
void printRound(qint64 size, int round, const QStringList& order, const Figures& program,
                const Figures& raw, const Figures& qt);

// Each round's value as one cell ("x" for a failed one, that is below 0), and the values of
// the rounds that completed.
QString roundsCell(const QList<double>& values, int decimals);
QList<double> valid(const QList<double>& values);
// A run's figure as a number, -1 when it has none.
double figure(const Figures& f, const char* key);
// The largest hwm_kib of the runs, in MiB; -1 when none has one.
double peakMiB(const QList<Figures>& runs);

// Formatting.
QString num(double value, int decimals = 1);
QString mib(qint64 bytes);
QString rate(qint64 bytes, double seconds); // MB/s, 10^6 bytes per second
QString kibAsMib(const QString& kib);
QString verdict(bool met);

// Left-aligned first columns and right-aligned others, widths from the contents.
class Table {
public:
    explicit Table(QStringList header, int leftColumns = 1) : m_left(leftColumns) {
        m_rows << header;
    }
    void add(QStringList row) { m_rows << row; }
    void print() const;

private:
    QList<QStringList> m_rows;
    int m_left;
};

// ---- One main for every benchmark: its child modes, its rounds and its closing lines

// What "--child NAME ARGS..." runs in a process of its own, and what that process needs.
struct ChildMode {
    const char* name;
    std::function<Figures(const QStringList&)> run;
    bool widgets = false;  // a QApplication (the window), else a QCoreApplication
    bool ourClient = true; // false: the client library is left to Qt's QIBASE driver
};

// One path's runs, one entry per round; [path][round] for several paths.
using Runs = QList<QList<Figures>>;

// The parent's run: its temporary folder, its rounds, whether a measurement broke and the
// targets met or missed, which finish() prints with the time taken.
class Session {
public:
    Session(const char* name, bool quick, int rounds, bool children);

    const char* const name;
    const bool quick;
    const int rounds;

    bool ready() const { return m_base != nullptr; }
    const QTemporaryDir& base() const { return *m_base; }
    QString filePath(const QString& file) const { return m_base->filePath(file); }

    // A measurement broke (when broke holds): the program exits 1.
    void fail(bool broke = true) { m_failed = m_failed || broke; }
    bool failed() const { return m_failed; }
    // One line under "targets:", the verdict after it.
    void target(const QString& what, bool met);

    // Runs measure(path, round) for each of the paths once a round, in roundOrder's order;
    // afterRound (when set) sees each round's order and the runs so far.
    Runs inRounds(int paths, const std::function<Figures(int path, int round)>& measure,
                  const std::function<void(int round, const QList<int>& order, const Runs& runs)>&
                      afterRound = {}) const;

    // The closing lines, alike for every benchmark: the targets, the time taken and whether
    // something failed; the exit code.
    int finish();

private:
    std::unique_ptr<QTemporaryDir> m_base;
    QElapsedTimer m_clock;
    QStringList m_targets;
    bool m_failed = false;
};

struct Program {
    const char* name;
    QList<ChildMode> modes;
    std::function<void(Session&)> parent;
    int rounds = 3;             // the fallback of BENCH_REPEATS
    int quickRounds = 0;        // the fallback with --quick, when above 0
    bool parentWidgets = false; // the parent drives the window itself (offscreen)
    bool parentClient = false;  // the parent calls the engine itself: the client loaded
};

// The main of a benchmark program: "--child MODE ARGS..." runs that child mode (runChildMode);
// otherwise the parent runs in a Session and its finish() is the exit code. A parent that
// throws has failed.
int benchMain(int argc, char** argv, const Program& program);

} // namespace bench
