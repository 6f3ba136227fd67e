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

constexpr int kRepeats = 5;
constexpr int kChildTimeout = 540;
constexpr qint64 kWaitLimitMs = 60000;

// The window's list, shown offscreen at the window's size.
struct View {
    ui::TitleList list;
    explicit View(QAbstractItemModel* model) {
        list.resize(805, 215);
        list.setModel(model);
        list.show();
        QApplication::processEvents();
    }
    int visibleRows() {
        return list.viewport()->height() / list.verticalHeader()->defaultSectionSize() + 1;
    }
};

// Waits for the view's own fetches to fill the first screen, paints it, then fetches the rest
// (atEnd: every row has arrived).
Figures measure(QAbstractItemModel& model, View& view, QElapsedTimer& clock,
                const std::function<bool()>& atEnd) {
    const int visible = view.visibleRows();
    while (model.rowCount() < visible && !atEnd() && clock.elapsed() < kWaitLimitMs)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    view.list.viewport()->repaint();
    const qint64 first = clock.nsecsElapsed();
    while (!atEnd() && clock.elapsed() < 10 * kWaitLimitMs) {
        if (model.canFetchMore({}))
            model.fetchMore({});
        else
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    const qint64 all = clock.nsecsElapsed();
    return {{QStringLiteral("first_ms"), QString::number(first / 1e6, 'f', 2)},
            {QStringLiteral("all_ms"), QString::number(all / 1e6, 'f', 1)},
            {QStringLiteral("visible"), QString::number(visible)},
            {QStringLiteral("rows"), QString::number(model.rowCount())},
            {QStringLiteral("hwm_kib"), QString::number(peakRssKiB())}};
}

Figures ours(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    db::Connection connection;
    connection.setParams(db::Settings{}.connectionParams());
    db::Transaction transaction(connection);
    db::Query query(transaction);
    query.setSql(QLatin1String(row::selectSql));
    ui::TitleModel model;
    ui::JobController jobs(connection, transaction, query);
    ui::feedList(model, jobs);
    View view(&model);
    // Attaching is not the list's work; both paths attach before the clock starts.
    transaction.start();
    QElapsedTimer clock;
    clock.start();
    jobs.open(ui::TitleModel::batch);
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
        clock.start();
        model.setQuery(QStringLiteral("SELECT * FROM TEST"), db);
        if (model.lastError().isValid()) throw db::Error(model.lastError().text());
        figures = measure(model, view, clock, [&] { return !model.canFetchMore({}); });
        view.list.setModel(nullptr);
        model.clear();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

double median(QList<double> values) {
    if (values.isEmpty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Timing {
    double first = -1, all = -1;
    int rows = 0;
    bool ok = true;
};

// Runs each mode in turn, so that a busy moment of the machine falls on both alike.
std::pair<Timing, Timing> alternate(const QString& folder) {
    QList<double> first[2], all[2];
    Timing t[2];
    const QString modes[2] = {QStringLiteral("ours"), QStringLiteral("qt")};
    for (int i = 0; i < kRepeats; ++i)
        for (int m = 0; m < 2; ++m) {
            const Figures f = runChild({modes[m], folder}, kChildTimeout);
            if (f.isEmpty()) {
                t[m].ok = false;
                continue;
            }
            first[m] << f.value(QStringLiteral("first_ms")).toDouble();
            all[m] << f.value(QStringLiteral("all_ms")).toDouble();
            t[m].rows = f.value(QStringLiteral("rows")).toInt();
        }
    for (int m = 0; m < 2; ++m) {
        t[m].first = median(first[m]);
        t[m].all = median(all[m]);
    }
    return {t[0], t[1]};
}

QString ms(double value, int decimals) {
    return value < 0 ? QStringLiteral("FAILED") : QString::number(value, 'f', decimals);
}

int parent(bool quick) {
    const int many = quick ? 10000 : 100000;
    const int few = 1000;
    QTemporaryDir base(tempBase() + QStringLiteral("/bench_titles-XXXXXX"));
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    std::printf("bench_titles%s: %d and %d rows, view 805x215 offscreen, median of %d runs\n",
                quick ? " (quick)" : "", many, few, kRepeats);
    bool failed = false;
    QMap<int, Timing> oursAt, qtAt;
    for (int count : {many, few}) {
        const QString folder = base.filePath(QString::number(count));
        QDir().mkpath(folder);
        const Figures filled =
            runChild({QStringLiteral("fill"), folder, QString::number(count)}, kChildTimeout);
        if (filled.isEmpty()) return 1;
        std::printf("filled %d rows in %s s (db::Query insert/post, one commit)\n", count,
                    qPrintable(filled.value(QStringLiteral("seconds"))));
        std::tie(oursAt[count], qtAt[count]) = alternate(folder);
        failed = failed || !oursAt[count].ok || !qtAt[count].ok;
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
    const bool fast = big.all >= 0 && qtAt[many].all >= 0 && big.all <= qtAt[many].all;
    std::printf("\ntargets:\n");
    std::printf("  first screen independent of row count (%d rows %.2f ms vs %d rows %.2f ms, "
                "allowed <= 1.5x + 5 ms): %s\n",
                many, big.first, few, small.first, qPrintable(verdict(flat)));
    std::printf("  fetch all of %d rows not slower than QSqlQueryModel (%.1f ms vs %.1f ms): %s\n",
                many, big.all, qtAt[many].all, qPrintable(verdict(fast)));
    if (big.rows != many || qtAt[many].rows != many) {
        std::printf("  row count check: FAILED (expected %d)\n", many);
        failed = true;
    }
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const QString mode = QString::fromUtf8(argv[2]);
        if (mode == QLatin1String("fill"))
            return runChildMode(argc, argv, true, true, [](const QStringList& a) {
                return fillTitles(a.value(0), a.value(1).toInt());
            });
        if (mode == QLatin1String("ours")) return runChildMode(argc, argv, true, true, ours);
        if (mode == QLatin1String("qt")) return runChildMode(argc, argv, true, false, qt);
        std::fprintf(stderr, "unknown mode %s\n", argv[2]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    return parent(quickMode(argc, argv));
}
