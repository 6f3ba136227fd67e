// A filter typed while a big file is stored: the time from the filter's keystroke to the
// painted first screen of matches, beside the same filter with the window idle, and how much
// of the store was still to run at the keystroke.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Error.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/jobs/TransferJobs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <memory>

using namespace bench;

namespace {

constexpr int kChildTimeout = 900;
constexpr double kTargetMs = 50;
// In about one title in three of "title 000000.mp3" on, as in bench_find.
const char* const kText = "5";
const QString kDatabase = QStringLiteral("test.gdb");

// The real window, offscreen, on a copy of the filled database: the filter typed once idle
// (the field's pause not counted), cleared; then "Load it from disk" on FILE and, once an
// eighth of it is stored, the filter typed again. Figures: to the painted first screen of
// matches each time, and from the keystroke to the store's end.
Figures filterDuringStore(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    const QString file = args.value(1), text = args.value(2);
    auto w = std::make_unique<TfrmSonacrate>();
    w->preloadPlayer = false;
    w->askKeepFiles = [] { return QMessageBox::No; };
    w->show();
    w->FormActivate();
    spin([&] { return !w->isWorking(); });

    QElapsedTimer clock;
    qint64 shown = -1;
    bool armed = false;
    // The filter's rows come in one reset; the paint of them is forced at once.
    QObject::connect(&w->dsMP3, &QAbstractItemModel::modelReset, w.get(), [&] {
        if (!armed || shown >= 0) return;
        w->IB_LookupList1->viewport()->repaint();
        shown = clock.nsecsElapsed();
    });
    const auto typed = [&](const QString& t) {
        shown = -1;
        armed = true;
        w->edFilter->setText(t);
        clock.start();
        w->applyFilter();
        spin([&] { return shown >= 0; });
        armed = false;
        return shown;
    };
    const qint64 idle = typed(text);
    w->edFilter->clear();
    w->applyFilter();
    spin([&] { return !w->isWorking(); });

    qint64 storeEnd = -1;
    QObject::connect(&w->jobs(), &ui::JobController::ended, w.get(), [&](const ui::Job& job) {
        if (dynamic_cast<const ui::StoreJob*>(&job)) storeEnd = clock.nsecsElapsed();
    });
    QElapsedTimer storeClock;
    storeClock.start();
    w->chooseFileToStore = [file] { return file; };
    w->btn_TestIt->click();
    const db::Progress& progress = w->jobs().progress();
    spin([&] {
        const qint64 total = progress.total.load(), done = progress.done.load();
        return storeEnd >= 0 || (total > 0 && done >= total / 8);
    });
    if (storeEnd >= 0) throw db::Error(QStringLiteral("the store ended before the keystroke"));
    const double doneAtKey = double(progress.done.load()) / double(progress.total.load());
    const qint64 during = typed(text);
    spin([&] { return !w->isWorking(); });
    const qint64 storeMs = storeClock.elapsed();
    if (w->dsMP3.rowCount() == 0) throw db::Error(QStringLiteral("no title matched"));
    return {{QStringLiteral("idle_ms"), num(idle / 1e6, 2)},
            {QStringLiteral("during_ms"), num(during / 1e6, 2)},
            {QStringLiteral("store_left_ms"), num(storeEnd / 1e6, 1)},
            {QStringLiteral("store_ms"), QString::number(storeMs)},
            {QStringLiteral("done_at_key"), num(doneAtKey * 100, 0)},
            {QStringLiteral("rows"), QString::number(w->dsMP3.rowCount())}};
}

void parent(Session& s) {
    const int titles = s.quick ? 10000 : 100000;
    const qint64 mib = s.quick ? 64 : 512;
    const QString filled = s.filePath(QStringLiteral("filled"));
    QDir().mkpath(filled);
    const Figures f =
        runChild({QStringLiteral("fill"), filled, QString::number(titles)}, kChildTimeout);
    if (f.isEmpty()) throw db::Error(QStringLiteral("could not fill %1 titles").arg(titles));
    std::printf("filled %d titles in %s s\n", titles,
                qPrintable(f.value(QStringLiteral("seconds"))));
    const QString file = s.filePath(QStringLiteral("noise.bin"));
    makeFile(file, mib << 20, 7);
    std::fflush(stdout);
    const QString folder = s.filePath(QStringLiteral("run"));
    const QList<Figures> runs = s.inRounds(1, [&](int, int round) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        Figures r;
        if (QFile::copy(QDir(filled).filePath(kDatabase), QDir(folder).filePath(kDatabase))) {
            warmFile(file);
            r = runChild({QStringLiteral("filter-store"), folder, file, QLatin1String(kText)},
                         kChildTimeout);
        }
        QDir(folder).removeRecursively();
        s.fail(r.isEmpty());
        std::printf("  round %d: first screen during the store %s ms (idle %s ms), store %s%% "
                    "done at the key, ended %s ms after it\n",
                    round + 1, qPrintable(r.value(QStringLiteral("during_ms"))),
                    qPrintable(r.value(QStringLiteral("idle_ms"))),
                    qPrintable(r.value(QStringLiteral("done_at_key"))),
                    qPrintable(r.value(QStringLiteral("store_left_ms"))));
        std::fflush(stdout);
        return r;
    })[0];
    QFile::remove(file);
    Table table({QStringLiteral("%1 titles, \"%2\"").arg(titles).arg(QLatin1String(kText)),
                 QStringLiteral("first screen ms"), QStringLiteral("store left at key ms"),
                 QStringLiteral("matches shown")});
    const double during = medianOf(runs, "during_ms");
    table.add({QStringLiteral("window idle"), num(medianOf(runs, "idle_ms"), 2),
               QStringLiteral("-"), runs.value(0).value(QStringLiteral("rows"))});
    table.add({QStringLiteral("during a %1 MiB store").arg(mib), num(during, 2),
               num(medianOf(runs, "store_left_ms"), 1),
               runs.value(0).value(QStringLiteral("rows"))});
    std::printf("\nfrom the filter's keystroke (its pause not counted) to the painted first screen "
                "of matches, median of %d runs;\nthe key comes once an eighth of the file is "
                "stored:\n",
                s.rounds);
    table.print();
    if (!s.quick)
        s.target(QStringLiteral("first screen of matches during a 512 MiB store <= %1 ms (%2 ms)")
                     .arg(kTargetMs)
                     .arg(during, 0, 'f', 1),
                 during >= 0 && during <= kTargetMs);
}

} // namespace

int main(int argc, char** argv) {
    return benchMain(
        argc, argv,
        {"bench_filter_store",
         {{"fill", [](const QStringList& a) { return fillTitles(a.value(0), a.value(1).toInt()); },
           true},
          {"filter-store", filterDuringStore, true}},
         parent});
}
