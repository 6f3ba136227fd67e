// The command line beside the window: `blobinserts store` of a folder against a drop of it on
// the window (committed with "Close"), and `blobinserts export` of every row against "Save
// marked rows to a folder…" of all of them.

#include "BenchUtil.h"

#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int kTimeoutSeconds = 1800;

void waitIdle(TfrmSonacrate& w) {
    while (w.isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A window on the current folder's test.gdb, its list open (the database made when missing).
std::unique_ptr<TfrmSonacrate> window() {
    auto w = std::make_unique<TfrmSonacrate>();
    w->preloadPlayer = false;
    w->askKeepFiles = [] { return QMessageBox::No; };
    w->FormActivate();
    waitIdle(*w);
    return w;
}

// A fresh folder whose test.gdb exists and is empty; the current folder from now on.
QString freshDatabase(const Session& s, const QString& name) {
    const QString folder = s.filePath(name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    window().reset();
    syncFile(folder + QStringLiteral("/test.gdb"));
    return folder;
}

// Seconds of the window's whole life on the database, as a command has it: its open, the
// drop, the commit of "Close" and its end, which detaches (after a big store the engine's
// last writes are there).
double windowStore(const QString& sources) {
    QElapsedTimer clock;
    clock.start();
    auto w = window();
    w->storeDropped({sources});
    waitIdle(*w);
    w->btn_Cancel->click();
    waitIdle(*w);
    w.reset();
    return clock.nsecsElapsed() / 1e9;
}

// Seconds of the window's open, its export of all rows (the list read whole first, as a
// command reads it) and its end.
double windowExport(const QString& target) {
    QElapsedTimer clock;
    clock.start();
    auto w = window();
    w->dsMP3.fetchAll();
    waitIdle(*w);
    w->chooseExportFolder = [target] { return target; };
    w->IB_LookupList1->selectAll();
    w->actExport->trigger();
    waitIdle(*w);
    w->btn_Cancel->click();
    waitIdle(*w);
    w.reset();
    return clock.nsecsElapsed() / 1e9;
}

double command(const QStringList& arguments) {
    return timeCommand(QStringLiteral(BLOBINSERTS_PROGRAM), arguments, kTimeoutSeconds);
}

// What every command pays that the window does not: its process and the engine's start in it,
// which the window's process paid once. A list of an empty database less the window's open and
// end on it; the median of three each.
double fixedCost(const Session& s) {
    freshDatabase(s, QStringLiteral("db-empty"));
    QList<double> runs, windows;
    for (int i = 0; i < 3; ++i) {
        runs << command({QStringLiteral("list")});
        QElapsedTimer clock;
        clock.start();
        window().reset();
        windows << clock.nsecsElapsed() / 1e9;
    }
    QDir::setCurrent(s.base().path());
    QDir(s.filePath(QStringLiteral("db-empty"))).removeRecursively();
    std::printf("a list of an empty database %.3f s, the window's open and end on it %.3f s\n",
                median(runs), median(windows));
    return std::max(0.0, median(runs) - median(windows));
}

// Per round each way once, each first in half of the rounds; the ratio of the totals
// window/command (above 1: the command was faster), and beside it without the command's fixed
// cost.
void compare(Session& s, const QString& what, qint64 bytes, double fixed,
             const std::function<double(bool command, int round)>& measure) {
    QList<double> windows, commands;
    for (int round = 0; round < s.rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool isCommand = (round + k) % 2 == 1;
            const double seconds = measure(isCommand, round);
            s.fail(seconds < 0);
            (isCommand ? commands : windows) << seconds;
        }
        std::printf("  %s round %d: window %.3f s, command %.3f s, ratio %.3f\n", qPrintable(what),
                    round + 1, windows.last(), commands.last(), windows.last() / commands.last());
        std::fflush(stdout);
    }
    double windowTotal = 0, commandTotal = 0;
    for (int i = 0; i < s.rounds; ++i) {
        windowTotal += windows[i];
        commandTotal += commands[i];
    }
    const double ratio = windowTotal / commandTotal;
    std::printf("%s: window %s MB/s, command %s MB/s (medians); window/command of the totals "
                "%.3f, %.3f without the command's fixed %.3f s\n",
                qPrintable(what), qPrintable(rate(bytes, median(windows))),
                qPrintable(rate(bytes, median(commands))), ratio,
                windowTotal / (commandTotal - s.rounds * fixed), fixed);
    std::fflush(stdout);
    s.target(QStringLiteral("%1: window/command of the totals >= 0.95 (%2)")
                 .arg(what)
                 .arg(ratio, 0, 'f', 3),
             ratio >= 0.95);
}

void cliBench(Session& s, int count, qint64 size) {
    const QString sources = s.filePath(QStringLiteral("files"));
    QDir().mkpath(sources);
    for (int i = 0; i < count; ++i)
        makeFile(QStringLiteral("%1/%2.mp3").arg(sources).arg(i, 4, 10, QLatin1Char('0')), size,
                 quint64(i) * 7919u + 3);
    const QString what = QStringLiteral("%1 files of %2 bytes").arg(count).arg(size);
    const qint64 bytes = count * size;

    const double fixed = fixedCost(s);
    compare(s, QStringLiteral("store of ") + what, bytes, fixed, [&](bool isCommand, int) {
        freshDatabase(s, QStringLiteral("db-store"));
        for (const QString& name : QDir(sources).entryList(QDir::Files))
            warmFile(sources + QLatin1Char('/') + name);
        ::sync();
        return isCommand ? command({QStringLiteral("store"), sources}) : windowStore(sources);
    });

    // One database holding the files, committed, for every export.
    const QString folder = freshDatabase(s, QStringLiteral("db-export"));
    if (command({QStringLiteral("store"), sources}) < 0) s.fail();
    syncFile(folder + QStringLiteral("/test.gdb"));
    compare(s, QStringLiteral("export of ") + what, bytes, fixed, [&](bool isCommand, int round) {
        const QString target =
            s.filePath(QStringLiteral("out-%1-%2").arg(round).arg(isCommand ? "c" : "w"));
        QDir().mkpath(target);
        QDir::setCurrent(folder);
        warmFile(folder + QStringLiteral("/test.gdb"));
        ::sync();
        const double seconds =
            isCommand ? command({QStringLiteral("export"), target}) : windowExport(target);
        if (!sameFiles(sources, target, count)) {
            std::printf("  the %s saved something else\n", isCommand ? "command" : "window");
            return -1.0;
        }
        QDir(target).removeRecursively();
        return seconds;
    });
    QDir::setCurrent(s.base().path());
    for (const char* name : {"files", "db-store", "db-export"})
        QDir(s.filePath(QLatin1String(name))).removeRecursively();
}

} // namespace

int main(int argc, char** argv) {
    Program program{"bench_cli", {}, [](Session& s) {
                        ui::setErrorBoxHook([&s](const QString& text) {
                            std::printf("  error box: %s\n", qPrintable(text));
                            s.fail();
                        });
                        cliBench(s, s.quick ? 50 : 1000, 100'000);
                        cliBench(s, 4, s.quick ? (4 << 20) : (qint64(128) << 20));
                    }};
    program.rounds = 4;
    program.quickRounds = 2;
    program.parentWidgets = true;
    program.parentClient = true;
    return benchMain(argc, argv, program);
}
