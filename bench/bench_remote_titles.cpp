// The title list of a database on a Firebird server: the time from the window's first open, and
// from a refresh (with the first rows held, and with all of them fetched before), to the first
// paint of the list holding its visible rows, over 127.0.0.1 directly and through
// bench/latency-proxy.py at 10 ms each way. The server is a private one, started here with
// tests/server/start.sh and stopped at the end.

#include "BenchUtil.h"
#include "Paths.h"
#include "RemoteSetup.h"

#include "db/Error.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

// The server, its links and the modes on it.
using namespace bench;
using namespace bench::remote;

namespace {

constexpr qint64 kWaitLimitMs = 120000;

// Notes the first paint of the list's viewport once ready() holds; the paint is over when the
// event loop returns.
class PaintWatch : public QObject {
public:
    std::function<bool()> ready;
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted && ready()) painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Swallows the window's activations, so that only the benchmark calls FormActivate().
class HoldActivation : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return event->type() == QEvent::WindowActivate || QObject::eventFilter(watched, event);
    }
};

// The window on the server's database. Mode "open": the time from FormActivate() to the first
// paint of the list holding a screenful of rows. "refresh": opened first, then the time from
// refreshList() to the first paint after the list took the refreshed rows; "refresh-all": the
// same with every row fetched before, so that the refresh reads them all again.
Figures windowTitles(const QStringList& args) {
    const QString mode = args.value(1);
    const int expected = args.value(2).toInt();
    auto w = std::make_unique<TfrmSonacrate>(serverSettings(args.value(0)));
    w->askKeepFiles = [] {
        std::fprintf(stderr, "unexpected question\n");
        return QMessageBox::Cancel;
    };
    // The activation on show would open the list before the clock runs: it is held back, and
    // FormActivate() called here instead.
    HoldActivation hold;
    w->installEventFilter(&hold);
    w->show();
    const auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    const auto waitIdle = [&w] {
        while (w->isWorking())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    };
    runFor(300); // the first paint, fonts and layout: not the list's work
    if (w->isWorking() || w->dsMP3.isOpen())
        throw db::Error(QStringLiteral("the window opened its list on show"));
    ui::TitleList& list = *w->IB_LookupList1;
    const int rowHeight = std::max(1, list.verticalHeader()->defaultSectionSize());
    const int visible = (list.viewport()->height() + rowHeight - 1) / rowHeight;

    // The list takes a job's rows in one reset; the first after the clock starts is the one.
    QElapsedTimer clock;
    qint64 resetAt = -1;
    bool armed = false;
    QObject::connect(&w->dsMP3, &QAbstractItemModel::modelReset, [&] {
        if (armed && resetAt < 0) resetAt = clock.nsecsElapsed();
    });
    PaintWatch watch;
    watch.ready = [&] {
        return resetAt >= 0 && w->dsMP3.isOpen() &&
               (w->dsMP3.rowCount() >= visible || w->dsMP3.atEnd());
    };
    list.viewport()->installEventFilter(&watch);
    if (mode != QLatin1String("open")) {
        w->FormActivate();
        waitIdle();
        if (mode == QLatin1String("refresh-all")) {
            w->dsMP3.fetchAll();
            waitIdle();
        }
        // The player is made once the list has opened; that is not the refresh's.
        runFor(500);
    }
    // Wakes the loop now and then, so that the time limit holds.
    QTimer wake;
    wake.start(50);
    armed = true;
    clock.start();
    if (mode == QLatin1String("open"))
        w->FormActivate();
    else
        w->refreshList();
    while (!watch.painted && clock.elapsed() < kWaitLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const qint64 first = clock.nsecsElapsed();
    waitIdle();
    list.viewport()->removeEventFilter(&watch);
    if (!watch.painted) throw db::Error(QStringLiteral("the list was not painted in time"));
    if (expected > 0 && w->dsMP3.rowCount() != expected)
        throw db::Error(QStringLiteral("the list holds %1 rows, not %2")
                            .arg(w->dsMP3.rowCount())
                            .arg(expected));
    return {{QStringLiteral("seconds"), QString::number(first / 1e9, 'f', 5)},
            {QStringLiteral("first_ms"), QString::number(first / 1e6, 'f', 1)},
            {QStringLiteral("rows_ms"), QString::number(resetAt / 1e6, 'f', 1)},
            {QStringLiteral("visible"), QString::number(visible)},
            {QStringLiteral("rows"), QString::number(w->dsMP3.rowCount())}};
}

void parent(Session& s) {
    const int count = s.quick ? 10000 : 100000;
    const remote::Setup run(s, {false, false});
    const QString file = run.file(QStringLiteral("titles.fdb"));
    const QString direct = run.path(file);
    if (!run.create(file)) throw db::Error(QStringLiteral("could not create the titles' database"));
    const Figures filled = runChild(
        {QStringLiteral("fill"), s.base().path(), direct, QString::number(count)}, kChildTimeout);
    if (filled.isEmpty()) throw db::Error(QStringLiteral("could not fill the titles"));
    std::printf("filled %d titles on the server in %s s (db::Query insert/post over TCP, one "
                "commit)\n",
                count, qPrintable(filled.value(QStringLiteral("seconds"))));
    std::fflush(stdout);

    struct Case {
        QString label;
        const char* mode;
        bool viaProxy;
        int rows; // what the list holds afterwards
    };
    QList<Case> cases{
        {QStringLiteral("first open"), "open", false, ui::TitleModel::batch},
        {QStringLiteral("refresh, %1 rows held").arg(ui::TitleModel::batch), "refresh", false,
         ui::TitleModel::batch},
        {QStringLiteral("refresh, all %1 held").arg(count), "refresh-all", false, count}};
    if (run.proxy.port > 0) {
        cases << Case{QStringLiteral("first open, proxy"), "open", true, ui::TitleModel::batch};
        cases << Case{QStringLiteral("refresh, %1 held, proxy").arg(ui::TitleModel::batch),
                      "refresh", true, ui::TitleModel::batch};
        cases << Case{QStringLiteral("refresh, all %1 held, proxy").arg(count), "refresh-all", true,
                      count};
    }
    QString visible = QStringLiteral("?");
    const Runs runs = s.inRounds(
        int(cases.size()),
        [&](int c, int) {
            const Case& k = cases[c];
            const QString database = k.viaProxy ? run.path(file, run.proxy.port) : direct;
            const Figures f = runChild({QStringLiteral("titles"), database, QLatin1String(k.mode),
                                        QString::number(k.rows)},
                                       kChildTimeout);
            s.fail(f.isEmpty());
            if (f.contains(QStringLiteral("visible"))) visible = f.value(QStringLiteral("visible"));
            return f;
        },
        [&](int r, const QList<int>& order, const Runs& done) {
            QStringList line;
            for (int c : order)
                line << QStringLiteral("%1 %2 ms")
                            .arg(cases[c].label, cell(figure(done[c][r], "first_ms"), 1));
            std::printf("  titles round %d: %s\n", r + 1,
                        qPrintable(line.join(QStringLiteral("; "))));
            std::fflush(stdout);
        });
    QList<QList<double>> first(cases.size()), rowsIn(cases.size());
    for (int c = 0; c < cases.size(); ++c)
        for (const Figures& f : runs[c]) {
            first[c] << figure(f, "first_ms");
            rowsIn[c] << figure(f, "rows_ms");
        }
    std::printf("\n");
    Table table({QStringLiteral("%1 titles").arg(count), QStringLiteral("first screen ms, rounds"),
                 QStringLiteral("median"), QStringLiteral("rows taken ms, rounds"),
                 QStringLiteral("median")});
    for (int c = 0; c < cases.size(); ++c)
        table.add({cases[c].label, roundsCell(first[c], 1), cell(median(valid(first[c])), 1),
                   roundsCell(rowsIn[c], 1), cell(median(valid(rowsIn[c])), 1)});
    table.print();
    std::printf(
        "First screen: from FormActivate() (open) or refreshList() (refresh) to the end of "
        "the first\npaint of the list holding the %s visible rows; rows taken: to the list's "
        "reset with the\njob's rows. Server on 127.0.0.1%s.\n",
        qPrintable(visible),
        run.proxy.port > 0 ? qPrintable(QStringLiteral(", proxy: %1 ms each way").arg(kDelayMs))
                           : "");
    QFile::remove(file);
}

} // namespace

int main(int argc, char** argv) {
    // Arguments: the database as "host/port:path"; a folder to work in before it where the
    // program's side needs one.
    return benchMain(argc, argv,
                     {"bench_remote_titles",
                      serverModes(false, {serverMode(
                                              "fill",
                                              [](const ServerArgs& a) {
                                                  return fillTitles(
                                                      a.folder, a.rest.value(0).toInt(), a.server);
                                              },
                                              true),
                                          {"titles", windowTitles, true}}),
                      parent});
}
