// How long the window's event loop is held while it opens a new database, refreshes a long
// list and deletes many marked rows, beside the same engine work done in one call on the GUI
// thread, as the program did before its jobs ran on a worker.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace bench;
namespace row = db::storedfile;

namespace {

constexpr int kChildTimeout = 600;
constexpr double kStallLimitMs = 20;
// The loop runs this long after the window is idle, inside the phase's stall: the paint of
// what the job brought counts, not only the job's end.
constexpr int kTailMs = 100;
const QString kDatabase = QStringLiteral("test.gdb");

struct Sizes {
    int refreshRows; // the list refreshed
    int deleteTable; // the table rows are deleted from
    int deletedRows; // the rows marked and deleted, in the middle of the list
};

Sizes sizes(bool quick) {
    return quick ? Sizes{10000, 2000, 200} : Sizes{100000, 10000, 1000};
}

// The first marked row: the marked ones sit in the middle of the list.
int firstMarked(int table, int marked) {
    return (table - marked) / 2;
}

// Runs the event loop for ms milliseconds, sleeping while nothing happens.
void runLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Idle: no job, and the preloaded player made, whose last steps run on the GUI thread.
void waitIdle(TfrmSonacrate& w) {
    while (w.isWorking() || w.isPreloading())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The window as a user starts it, its questions answered here.
std::unique_ptr<TfrmSonacrate> makeWindow(const QString& folder) {
    QDir::setCurrent(folder);
    auto w = std::make_unique<TfrmSonacrate>(db::Settings{});
    w->askKeepFiles = [] {
        std::fprintf(stderr, "unexpected question\n");
        return QMessageBox::Cancel;
    };
    return w;
}

// Starts the phase, runs the loop until the window is idle and kTailMs more. Figures:
// stall_ms (the longest gap, the tail included), phase_ms (until idle).
Figures measurePhase(StallMeter& meter, TfrmSonacrate& w, const char* name,
                     const std::function<void()>& start) {
    meter.begin(name);
    start();
    waitIdle(w);
    const double phaseMs = meter.elapsedMs();
    runLoop(kTailMs);
    return {{QStringLiteral("stall_ms"), num(meter.longestMs())},
            {QStringLiteral("phase_ms"), num(phaseMs)}};
}

void showAndOpen(TfrmSonacrate& w) {
    w.show();
    w.activateWindow();
    w.FormActivate();
}

// A window with every row of the folder's database in its list, its first paint settled.
std::unique_ptr<TfrmSonacrate> openedWindow(const QString& folder, int rows) {
    auto w = makeWindow(folder);
    showAndOpen(*w);
    waitIdle(*w);
    w->dsMP3.fetchAll();
    waitIdle(*w);
    if (w->dsMP3.rowCount() != rows)
        throw db::Error(
            QStringLiteral("the list holds %1 rows, not %2").arg(w->dsMP3.rowCount()).arg(rows));
    runLoop(300);
    return w;
}

// "nopreload" as the second argument: the media back end is not loaded when the window shows,
// as in the tests' window, so that the open's own stall shows.
Figures windowOpen(const QStringList& args) {
    auto w = makeWindow(args.value(0));
    w->preloadPlayer = args.value(1) != QLatin1String("nopreload");
    StallMeter meter;
    Figures f = measurePhase(meter, *w, "open", [&] { showAndOpen(*w); });
    if (!w->dsMP3.isOpen() || !QFileInfo::exists(kDatabase))
        throw db::Error(QStringLiteral("the list did not open on a new database"));
    f.insert(QStringLiteral("rows"), QString::number(w->dsMP3.rowCount()));
    return f;
}

Figures windowRefresh(const QStringList& args) {
    const int rows = args.value(1).toInt();
    auto w = openedWindow(args.value(0), rows);
    StallMeter meter;
    Figures f = measurePhase(meter, *w, "refresh", [&] { w->refreshList(); });
    f.insert(QStringLiteral("rows"), QString::number(w->dsMP3.rowCount()));
    return f;
}

Figures windowDelete(const QStringList& args) {
    const int rows = args.value(1).toInt(), marked = args.value(2).toInt();
    auto w = openedWindow(args.value(0), rows);
    const int first = firstMarked(rows, marked);
    // One range, as a Shift-click marks it.
    w->IB_LookupList1->selectionModel()->select(
        QItemSelection(w->dsMP3.index(first, 0), w->dsMP3.index(first + marked - 1, 0)),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    int asked = 0;
    w->askDelete = [&asked](int count) {
        asked = count;
        return QMessageBox::Yes;
    };
    StallMeter meter;
    Figures f = measurePhase(meter, *w, "delete", [&] { w->deleteChosen(); });
    if (asked != marked || w->dsMP3.rowCount() != rows - marked)
        throw db::Error(
            QStringLiteral("asked for %1 rows, %2 left").arg(asked).arg(w->dsMP3.rowCount()));
    f.insert(QStringLiteral("rows"), QString::number(w->dsMP3.rowCount()));
    return f;
}

// The window's database components without the window, used on this thread only.
struct Components {
    db::Connection connection;
    db::Transaction transaction{connection};
    db::Script script{connection, transaction};
    db::Query query{transaction};

    explicit Components(const QString& folder) {
        QDir::setCurrent(folder);
        connection.setParams(db::Settings{}.connectionParams());
        script.setText(db::Script::creationScript());
        query.setSql(QLatin1String(row::selectSql));
    }
    // Fetches until the query holds rows rows or is at its end.
    void fetchTo(int rows) {
        while (query.rowCount() < rows && !query.atEnd())
            query.fetch(rows - query.rowCount());
    }
    void checkRows(int rows) const {
        if (query.rowCount() != rows)
            throw db::Error(
                QStringLiteral("%1 rows fetched, not %2").arg(query.rowCount()).arg(rows));
    }
};

Figures timed(const std::function<void()>& call, int rows) {
    QElapsedTimer clock;
    clock.start();
    call();
    return {{QStringLiteral("call_ms"), num(clock.nsecsElapsed() / 1e6)},
            {QStringLiteral("rows"), QString::number(rows)}};
}

Figures syncOpen(const QStringList& args) {
    Components c(args.value(0));
    return timed(
        [&] {
            c.script.createDatabase();
            c.connection.connect();
            c.query.open();
            c.query.fetch(ui::TitleModel::batch);
        },
        0);
}

Figures syncRefresh(const QStringList& args) {
    const int rows = args.value(1).toInt();
    Components c(args.value(0));
    c.query.open();
    c.query.fetchAll();
    c.checkRows(rows);
    const Figures f = timed(
        [&] {
            c.query.refresh();
            c.fetchTo(rows);
        },
        rows);
    c.checkRows(rows);
    return f;
}

Figures syncDelete(const QStringList& args) {
    const int rows = args.value(1).toInt(), marked = args.value(2).toInt();
    Components c(args.value(0));
    c.query.open();
    c.query.fetchAll();
    c.checkRows(rows);
    const int idColumn = c.query.columnIndex(QLatin1String(row::id));
    std::vector<qint64> ids;
    for (int r = firstMarked(rows, marked); r < firstMarked(rows, marked) + marked; ++r)
        ids.push_back(c.query.value(r, idColumn).toLongLong());
    // The rows the window's list reads again after its delete: all that are left.
    const Figures f = timed(
        [&] {
            c.query.deleteIds(ids, idColumn);
            c.query.refresh();
            c.fetchTo(rows);
        },
        rows - marked);
    c.checkRows(rows - marked);
    return f;
}

struct Phase {
    QString label;
    const char* name;
    QString source; // the filled database copied for each measurement; empty: none
    QStringList arguments;
    bool call = true; // whether the one call is measured beside it
};

// One phase's measurement in a folder of its own: the window, or the one call.
Figures measure(const QTemporaryDir& base, const Phase& phase, bool window) {
    const QString folder = base.filePath(QStringLiteral("run"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    Figures f;
    if (phase.source.isEmpty() ||
        QFile::copy(QDir(phase.source).filePath(kDatabase), QDir(folder).filePath(kDatabase))) {
        const QString mode = (window ? QStringLiteral("window-") : QStringLiteral("call-")) +
                             QLatin1String(phase.name);
        f = runChild(QStringList{mode, folder} + phase.arguments, kChildTimeout);
    } else {
        std::fprintf(stderr, "cannot copy the database from %s\n", qPrintable(phase.source));
    }
    QDir(folder).removeRecursively();
    return f;
}

// A filled database for the phases to copy.
QString filled(const QTemporaryDir& base, int rows) {
    const QString folder = base.filePath(QStringLiteral("filled-%1").arg(rows));
    QDir().mkpath(folder);
    const Figures f =
        runChild({QStringLiteral("fill"), folder, QString::number(rows)}, kChildTimeout);
    if (f.isEmpty()) return {};
    std::printf("filled %d rows in %s s (db::Query insert/post, one commit)\n", rows,
                qPrintable(f.value(QStringLiteral("seconds"))));
    std::fflush(stdout);
    return folder;
}

void parent(Session& session) {
    const int rounds = session.rounds;
    const QTemporaryDir* base = &session.base();
    const Sizes s = sizes(session.quick);
    const QString many = filled(*base, s.refreshRows), few = filled(*base, s.deleteTable);
    if (many.isEmpty() || few.isEmpty())
        throw db::Error(QStringLiteral("could not fill the databases"));
    const QString marked = QString::number(s.deletedRows);
    const QList<Phase> phases{
        {QStringLiteral("open, creating test.gdb"), "open", {}, {}, true},
        // The same open without the player's preload (the media back end, loaded on the GUI
        // thread once the window shows); its engine work is the row above's.
        {QStringLiteral("  the same, no player preload"),
         "open",
         {},
         {QStringLiteral("nopreload")},
         false},
        {QStringLiteral("refresh of %1 rows").arg(s.refreshRows),
         "refresh",
         many,
         {QString::number(s.refreshRows)},
         true},
        {QStringLiteral("delete of %1 of %2 rows").arg(marked).arg(s.deleteTable),
         "delete",
         few,
         {QString::number(s.deleteTable), marked},
         true}};
    const QStringList header{QStringLiteral("phase"), QStringLiteral("window stall ms"),
                             QStringLiteral("window phase ms"),
                             QStringLiteral("one call on GUI thread ms")};
    Table perRound(QStringList{QStringLiteral("round")} + header, 2);
    QList<QList<double>> stall(phases.size()), phaseMs(phases.size()), call(phases.size());
    const auto value = [](const Figures& f, const char* key) {
        return f.value(QLatin1String(key), QStringLiteral("-1")).toDouble();
    };
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < phases.size(); ++p) {
            const Phase& phase = phases[p];
            Figures window, one;
            // Window first in even rounds, the call first in odd ones.
            for (int which : roundOrder(2, r))
                if (which == 0)
                    window = measure(*base, phase, true);
                else if (phase.call)
                    one = measure(*base, phase, false);
            const double st = value(window, "stall_ms"), ph = value(window, "phase_ms"),
                         ca = value(one, "call_ms");
            session.fail(st < 0 || (phase.call && ca < 0));
            if (st >= 0) {
                stall[p] << st;
                phaseMs[p] << ph;
            }
            if (ca >= 0) call[p] << ca;
            const QString callCell = phase.call ? cell(ca, 1) : QStringLiteral("-");
            perRound.add({QString::number(r + 1), phase.label, cell(st, 1), cell(ph, 1), callCell});
            std::printf("  round %d, %s: stall %s ms, phase %s ms; one call %s ms\n", r + 1,
                        qPrintable(phase.label.trimmed()), qPrintable(cell(st, 1)),
                        qPrintable(cell(ph, 1)), qPrintable(callCell));
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    perRound.print();
    std::printf("\n");
    Table medians(QStringList{QStringLiteral("rounds")} + header, 2);
    for (int p = 0; p < phases.size(); ++p)
        medians.add({QString::number(stall[p].size()), phases[p].label, cell(median(stall[p]), 1),
                     cell(median(phaseMs[p]), 1),
                     phases[p].call ? cell(median(call[p]), 1) : QStringLiteral("-")});
    std::printf("medians:\n");
    medians.print();
    std::printf("Stall: the longest gap between ticks of a 10 ms timer on the GUI thread, from the "
                "phase's start to %d ms after the window is idle again.\nOne call: the same "
                "engine work on the GUI thread, timed whole; all of it is a stall.\n",
                kTailMs);
    for (int p = 0; p < phases.size(); ++p) {
        const double m = median(stall[p]);
        session.target(QStringLiteral("%1: stall <= %2 ms (median %3 ms)")
                           .arg(phases[p].label.trimmed())
                           .arg(kStallLimitMs)
                           .arg(m, 0, 'f', 1),
                       m >= 0 && m <= kStallLimitMs);
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto mode = [](const char* name, Figures (*body)(const QStringList&)) {
        return ChildMode{name, body, true};
    };
    return benchMain(
        argc, argv,
        {"bench_stalls",
         {mode("fill",
               [](const QStringList& a) { return fillTitles(a.value(0), a.value(1).toInt()); }),
          mode("window-open", windowOpen), mode("window-refresh", windowRefresh),
          mode("window-delete", windowDelete), mode("call-open", syncOpen),
          mode("call-refresh", syncRefresh), mode("call-delete", syncDelete)},
         parent});
}
