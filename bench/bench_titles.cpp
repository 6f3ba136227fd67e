// How fast the title list shows its first screen and all its titles, beside QSqlQueryModel.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/JobController.h"
#include "ui/TitleList.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QSqlError>
#include <QSqlQueryModel>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>

using namespace bench;
namespace row = db::storedfile;

namespace {

// Passed as the timeout of every runChild call: fill, ours and qt.
constexpr int kChildTimeout = 540;
// Limits the wait for the first screen; fetching everything may take ten times as long (600,000
// ms) before measure gives up.
constexpr qint64 kWaitLimitMs = 60000;

// The window's list, shown offscreen at the window's size.
struct View {
    ui::TitleList list;
    explicit View(QAbstractItemModel* model) {
        // The size decides how many rows make up the first screen, and so how much measure waits
        // for.
        list.resize(805, 215);
        list.setModel(model);
        list.show();
        // Processing events here lets the show and layout finish before any timing starts.
        QApplication::processEvents();
    }
    int visibleRows() {
        // Counts a partly visible last row as well; for example, a 190-pixel viewport with
        // 30-pixel rows gives 6 + 1 = 7.
        return list.viewport()->height() / list.verticalHeader()->defaultSectionSize() + 1;
    }
};

// Waits for the view's own fetches to fill the first screen, paints it, then fetches the rest
// (atEnd: every row has arrived).
Figures measure(QAbstractItemModel& model, View& view, QElapsedTimer& clock,
                const std::function<bool()>& atEnd) {
    const int visible = view.visibleRows();
    // Waits at most 5 ms per pass for events. It stops once enough rows are there, once every row
    // has arrived (for a table smaller than a screen) or once the limit has passed.
    while (model.rowCount() < visible && !atEnd() && clock.elapsed() < kWaitLimitMs)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    // Painting synchronously makes the first-screen time include drawing the rows, not just
    // receiving them.
    view.list.viewport()->repaint();
    const qint64 first = clock.nsecsElapsed();
    // Pulls the rest actively where the model offers it; otherwise it processes events, so rows
    // that arrive through events can come in.
    while (!atEnd() && clock.elapsed() < 10 * kWaitLimitMs) {
        if (model.canFetchMore({}))
            model.fetchMore({});
        else
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    // Taken from the same clock as first, so the fetch-all time includes the first screen.
    const qint64 all = clock.nsecsElapsed();
    return {{QStringLiteral("first_ms"), QString::number(first / 1e6, 'f', 2)},
            {QStringLiteral("all_ms"), QString::number(all / 1e6, 'f', 1)},
            {QStringLiteral("visible"), QString::number(visible)},
            {QStringLiteral("rows"), QString::number(model.rowCount())},
            {QStringLiteral("hwm_kib"), QString::number(peakRssKiB())}};
}

Figures ours(const QStringList& args) {
    // The database folder becomes the working directory before the connection is made from the
    // default settings.
    QDir::setCurrent(args.value(0));
    db::Connection connection;
    connection.setParams(db::Settings{}.connectionParams());
    db::Transaction transaction(connection);
    db::Query query(transaction);
    query.setSql(QLatin1String(row::selectSql));
    ui::TitleModel model;
    ui::JobController jobs(connection, transaction, query);
    // Connects the job controller to the model before the view and the clock exist; nothing is
    // fetched yet.
    ui::feedList(model, jobs);
    View view(&model);
    // Attaching is not the list's work; both paths attach before the clock starts.
    transaction.start();
    QElapsedTimer clock;
    clock.start();
    // Rows are fetched in TitleModel::batch-sized steps by the job, and each result reaches the
    // model through showRows.
    jobs.start(std::make_unique<ui::OpenJob>(ui::TitleModel::batch), &model,
               [&model](const ui::OpenResult& result) { ui::showRows(model, result); });
    const Figures figures =
        measure(model, view, clock, [&] { return model.isOpen() && model.atEnd(); });
    view.list.setModel(nullptr);
    return figures;
}

Figures qt(const QStringList& args) {
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(args.value(0));
        QSqlQueryModel model;
        View view(&model);
        QElapsedTimer clock;
        // The clock starts after opening the database and before setQuery, matching ours, which
        // starts after attaching.
        clock.start();
        model.setQuery(QStringLiteral("SELECT * FROM TEST"), db);
        // A query error becomes a db::Error, so the child fails instead of timing an empty model.
        if (model.lastError().isValid()) throw db::Error(model.lastError().text());
        // QSqlQueryModel has every row once it can fetch no more.
        figures = measure(model, view, clock, [&] { return !model.canFetchMore({}); });
        view.list.setModel(nullptr);
        model.clear();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

// A time of -1 means that no run gave a figure; ms prints it as FAILED.
struct Timing {
    double first = -1, all = -1;
    int rows = 0;
    bool ok = true;
};

// Both paths once a round, their order turning, so that a busy moment of the machine falls on
// both alike.
std::pair<Timing, Timing> alternate(const Session& s, const QString& folder) {
    // The index m selects the mode name passed to the child, and the same index selects the slot
    // in runs.
    const QString modes[2] = {QStringLiteral("ours"), QStringLiteral("qt")};
    // Each round says its order, so that the turn shows.
    const Runs runs = s.inRounds(
        2,
        [&](int m, int) {
            return runChild({modes[m], folder}, kChildTimeout);
        },
        [&](int r, const QList<int>& order, const Runs& done) {
            QStringList line;
            for (int m : order)
                line << QStringLiteral("%1 %2 ms")
                            .arg(modes[m])
                            .arg(figure(done[m][r], "first_ms"), 0, 'f', 2);
            std::printf("  round %d: first screen %s\n", r + 1,
                        qPrintable(line.join(QStringLiteral(", then "))));
            std::fflush(stdout);
        });
    Timing t[2];
    for (int m = 0; m < 2; ++m) {
        QList<double> first, all;
        for (const Figures& f : runs[m]) {
            // An empty result marks the path failed but is left out of the medians, so the other
            // rounds still give times.
            if (f.isEmpty()) {
                t[m].ok = false;
                continue;
            }
            first << figure(f, "first_ms");
            all << figure(f, "all_ms");
            // The row count comes from the last successful run of the path.
            t[m].rows = f.value(QStringLiteral("rows")).toInt();
        }
        t[m].first = median(first);
        t[m].all = median(all);
    }
    return {t[0], t[1]};
}

QString ms(double value, int decimals) {
    return value < 0 ? QStringLiteral("FAILED") : QString::number(value, 'f', decimals);
}

void parent(Session& s) {
    // The large table is 10,000 rows in quick mode and 100,000 otherwise; 1,000 rows is the small
    // table it is compared with.
    const int many = s.quick ? 10000 : 100000;
    const int few = 1000;
    std::printf("%d and %d rows, view 805x215 offscreen, median of %d runs\n", many, few, s.rounds);
    QMap<int, Timing> oursAt, qtAt;
    for (int count : {many, few}) {
        const QString folder = s.filePath(QString::number(count));
        QDir().mkpath(folder);
        const Figures filled =
            runChild({QStringLiteral("fill"), folder, QString::number(count)}, kChildTimeout);
        // Without filled rows neither path can be measured, so the session stops here.
        if (filled.isEmpty()) throw db::Error(QStringLiteral("could not fill %1 rows").arg(count));
        std::printf("filled %d rows in %s s (db::Query insert/post, one commit)\n", count,
                    qPrintable(filled.value(QStringLiteral("seconds"))));
        std::fflush(stdout);
        std::tie(oursAt[count], qtAt[count]) = alternate(s, folder);
        // One failed run of either path fails the session, even though its medians come from the
        // other rounds.
        s.fail(!oursAt[count].ok || !qtAt[count].ok);
    }
    std::printf("\n");
    Table table({QStringLiteral("rows"), QStringLiteral("path"), QStringLiteral("first screen ms"),
                 QStringLiteral("fetch all ms"), QStringLiteral("rows fetched")},
                2);
    for (int count : {many, few})
        for (const auto& [name, t] :
             {std::pair{QStringLiteral("TitleModel/db::Query"), oursAt[count]},
              std::pair{QStringLiteral("QSqlQueryModel/QIBASE"), qtAt[count]}})
            table.add({QString::number(count), name, ms(t.first, 2), ms(t.all, 1),
                       QString::number(t.rows)});
    table.print();

    const Timing& big = oursAt[many];
    const Timing& small = oursAt[few];
    // "Independent" allows noise: within half again the small table's time plus 5 ms.
    const bool flat = big.first >= 0 && small.first >= 0 && big.first <= small.first * 1.5 + 5;
    // Compared only at the large table, where fetching every row dominates.
    const bool fast = big.all >= 0 && qtAt[many].all >= 0 && big.all <= qtAt[many].all;
    s.target(QStringLiteral("first screen independent of row count (%1 rows %2 ms vs %3 rows %4 "
                            "ms, allowed <= 1.5x + 5 ms)")
                 .arg(many)
                 .arg(big.first, 0, 'f', 2)
                 .arg(few)
                 .arg(small.first, 0, 'f', 2),
             flat);
    s.target(QStringLiteral("fetch all of %1 rows not slower than QSqlQueryModel (%2 ms vs %3 ms)")
                 .arg(many)
                 .arg(big.all, 0, 'f', 1)
                 .arg(qtAt[many].all, 0, 'f', 1),
             fast);
    // Both paths must have fetched exactly the number of rows filled; a shorter fetch would
    // otherwise show as a faster time.
    if (big.rows != many || qtAt[many].rows != many) {
        std::printf("row count check: FAILED (expected %d)\n", many);
        s.fail();
    }
}

} // namespace

int main(int argc, char** argv) {
    return benchMain(
        argc, argv,
        {"bench_titles",
         {{"fill", [](const QStringList& a) { return fillTitles(a.value(0), a.value(1).toInt()); },
           true},
          {"ours", ours, true},
          {"qt", qt, true, false}},
         parent,
         5});
}
