// The filter field and the long list: the first screen after a keystroke (a text most titles
// contain and a rare one), beside QSortFilterProxyModel over a fully fetched QSqlQueryModel;
// then, on the whole list, Ctrl+End's way to the last title and the memory the titles take.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Error.h"
#include "db/Info.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QSqlError>
#include <QSqlQueryModel>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <malloc.h>

using namespace bench;

namespace {

constexpr int kChildTimeout = 900;

// Titles are "title 000000.mp3" on: the common text is in about one title in three (it is in
// 40,951 of 100,000), the rare one in one.
const char* const kCommon = "5";
const char* const kRare = "099999";

// The real window, offscreen, its list open: the filter typed (the field's pause excluded),
// until the list has painted its first screen of matches; then until the count is shown.
Figures ours(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    const QString text = args.value(1);
    auto w = std::make_unique<TfrmSonacrate>();
    w->preloadPlayer = false;
    w->show();
    w->FormActivate();
    spin([&] { return !w->isWorking(); });
    QElapsedTimer clock;
    qint64 first = -1;
    QObject::connect(&w->dsMP3, &QAbstractItemModel::modelReset, w.get(), [&] {
        if (first >= 0) return;
        w->IB_LookupList1->viewport()->repaint();
        first = clock.nsecsElapsed();
    });
    w->edFilter->setText(text);
    clock.start();
    w->applyFilter();
    spin([&] { return first >= 0; });
    spin([&] { return !w->lblMatches->text().isEmpty(); });
    const qint64 counted = clock.nsecsElapsed();
    const int rows = w->dsMP3.rowCount();
    const QString matches = w->lblMatches->text().section(QLatin1Char(' '), 0, 0);
    // The next keystroke finds the engine's page cache warm: the field cleared, then the text
    // typed again.
    w->edFilter->clear();
    w->applyFilter();
    spin([&] { return !w->isWorking(); });
    const qint64 cold = first;
    first = -1;
    w->edFilter->setText(text);
    clock.restart();
    w->applyFilter();
    spin([&] { return first >= 0; });
    const qint64 warm = first;
    spin([&] { return !w->isWorking(); });
    w->askKeepFiles = [] { return QMessageBox::No; };
    return {{QStringLiteral("first_ms"), num(cold / 1e6, 2)},
            {QStringLiteral("again_ms"), num(warm / 1e6, 2)},
            {QStringLiteral("count_ms"), num(counted / 1e6, 1)},
            {QStringLiteral("rows"), QString::number(rows)},
            {QStringLiteral("matches"), matches}};
}

// QSqlQueryModel fetched whole, then filtered by QSortFilterProxyModel: the fetch and the
// filter, then a second keystroke's filter alone.
Figures qt(const QStringList& args) {
    const QString text = args.value(1);
    Figures figures;
    {
        QSqlDatabase db = openQtDatabase(args.value(0));
        QSqlQueryModel model;
        QSortFilterProxyModel proxy;
        proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
        QTableView view;
        view.resize(681, 203);
        view.setModel(&proxy);
        view.show();
        QApplication::processEvents();
        const qint64 rssBefore = currentRssKiB();
        QElapsedTimer clock;
        clock.start();
        model.setQuery(QStringLiteral("SELECT * FROM TEST"), db);
        if (model.lastError().isValid()) throw db::Error(model.lastError().text());
        while (model.canFetchMore())
            model.fetchMore();
        const qint64 fetched = clock.nsecsElapsed();
        // Set on the fetched model: a proxy that follows each fetched batch costs it more. The
        // view lets go of the proxy while it filters: a view attached hears each removed run of
        // rows, and its header walks all its sections for each (hours at 1,000,000 rows).
        proxy.setSourceModel(&model);
        proxy.setFilterKeyColumn(1);
        auto filter = [&](const QString& what) {
            view.setModel(nullptr);
            proxy.setFilterFixedString(what);
            view.setModel(&proxy);
            view.viewport()->repaint();
        };
        filter(text);
        const qint64 first = clock.nsecsElapsed();
        // The next keystroke: another text over the rows already fetched.
        filter(QString());
        QApplication::processEvents();
        clock.restart();
        filter(text);
        const qint64 again = clock.nsecsElapsed();
        figures = {{QStringLiteral("fetch_ms"), num(fetched / 1e6, 1)},
                   {QStringLiteral("first_ms"), num(first / 1e6, 1)},
                   {QStringLiteral("again_ms"), num(again / 1e6, 2)},
                   {QStringLiteral("rows"), QString::number(proxy.rowCount())},
                   {QStringLiteral("added_kib"), QString::number(currentRssKiB() - rssBefore)}};
        view.setModel(nullptr);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return figures;
}

// The real window, its list open and idle; Ctrl+End until the last title is the current row,
// and the memory then held beside the idle window's.
Figures toEnd(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    auto w = std::make_unique<TfrmSonacrate>();
    w->preloadPlayer = false;
    w->show();
    w->FormActivate();
    spin([&] { return !w->isWorking(); });
    QApplication::processEvents();
    malloc_trim(0);
    const qint64 idle = currentRssKiB();
    const int total = args.value(1).toInt();
    QElapsedTimer clock;
    clock.start();
    StallMeter stalls;
    stalls.begin("end");
    QTest::keyClick(w->IB_LookupList1, Qt::Key_End, Qt::ControlModifier);
    const qint64 keyMs = clock.elapsed();
    spin([&] { return w->dsMP3.currentRow() == total - 1 && !w->isWorking(); });
    const qint64 endMs = clock.elapsed();
    const double longest = stalls.longestMs();
    QApplication::processEvents();
    malloc_trim(0);
    const qint64 held = currentRssKiB();
    return {{QStringLiteral("key_ms"), QString::number(keyMs)},
            {QStringLiteral("end_ms"), QString::number(endMs)},
            {QStringLiteral("stall_ms"), num(longest, 1)},
            {QStringLiteral("rows"), QString::number(w->dsMP3.rowCount())},
            {QStringLiteral("idle_kib"), QString::number(idle)},
            {QStringLiteral("added_kib"), QString::number(held - idle)},
            {QStringLiteral("rows_kib"), QString::number(w->dsMP3.rows().footprint() / 1024)}};
}

// What the info table would hold for each title: a size, a length, a format, an artist among a
// thousand and an album among five thousand, and the folded texts the filter and the title sort
// read. One statement, outside any window.
Figures fillInfo(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    TfrmSonacrate w;
    // Before any transaction of its own starts: one that began earlier does not see the table.
    w.IB_Connection1.connect();
    if (!db::info::ensure(w.IB_Connection1))
        throw db::Error(QStringLiteral("the info table could not be made"));
    QElapsedTimer clock;
    clock.start();
    // A million rows go in far faster with the indexes built once afterwards.
    const QStringList indexes{
        "SHA256",         "STATE",           "SORT_TITLE",     "FILE_SIZE",
        "STORED_AT",      "LENGTH_MS",       "FORMAT",         "ARTIST",
        "ALBUM",          "SORT_TITLE_DESC", "FILE_SIZE_DESC", "STORED_AT_DESC",
        "LENGTH_MS_DESC", "FORMAT_DESC",     "ARTIST_LOWER",   "ARTIST_LOWER_DESC",
        "ALBUM_LOWER",    "ALBUM_LOWER_DESC"};
    const auto setIndexes = [&](const char* state) {
        for (const QString& index : indexes)
            w.IB_Transaction.executeImmediate(
                QStringLiteral("ALTER INDEX TEST_INFO_%1 %2").arg(index, QLatin1String(state)));
        w.IB_Transaction.commit();
    };
    setIndexes("INACTIVE");
    w.IB_Transaction.executeImmediate(QStringLiteral(
        "INSERT INTO TEST_INFO (ID, STATE, FILE_SIZE, STORED_AT, FORMAT, LENGTH_MS, ARTIST, ALBUM, "
        "SORT_TITLE, FOLDED) SELECT ID, 1, 1000 + MOD(ID * 7919, 100000), "
        "DATEADD(ID SECOND TO TIMESTAMP '2024-01-01 00:00:00'), 'MP3', MOD(ID * 104729, 600000), "
        "'artist ' || MOD(ID, 1000), 'album ' || MOD(ID, 5000), LOWER(MP3TITLE), "
        "LOWER(MP3TITLE) || ASCII_CHAR(10) || 'artist ' || MOD(ID, 1000) || ASCII_CHAR(10) || "
        "'album ' || MOD(ID, 5000) FROM TEST"));
    w.IB_Transaction.commit();
    setIndexes("ACTIVE");
    return {{QStringLiteral("seconds"), num(clock.nsecsElapsed() / 1e9, 2)}};
}

// The real window, its list open: a sort chosen in the header's menu, until the list has
// painted its first screen in that order; then another sort (the engine's cache warm).
Figures sorted(const QStringList& args) {
    QDir::setCurrent(args.value(0));
    // The choice is kept: in the run's folder, not the user's settings.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir(args.value(0)).filePath("config")));
    auto w = std::make_unique<TfrmSonacrate>();
    w->preloadPlayer = false;
    w->show();
    w->FormActivate();
    spin([&] { return !w->isWorking(); });
    QElapsedTimer clock;
    qint64 first = -1;
    QObject::connect(&w->dsMP3, &QAbstractItemModel::modelReset, w.get(), [&] {
        if (first >= 0 || !clock.isValid()) return;
        w->IB_LookupList1->viewport()->repaint();
        first = clock.nsecsElapsed();
    });
    const auto sortBy = [&](db::ListColumn column, bool descending) {
        db::ListView view;
        view.extras = {db::ListColumn::Length};
        view.sortBy = column;
        view.descending = descending;
        first = -1;
        clock.restart();
        w->applyView(view);
        // The columns change at once; the rows in the new order come with the job.
        first = -1;
        spin([&] { return first >= 0 || !w->isWorking(); });
        spin([&] { return !w->isWorking(); });
        return first;
    };
    const qint64 cold = sortBy(db::ListColumn::Length, true);
    const qint64 warm = sortBy(db::ListColumn::Title, false);
    const QString top = w->dsMP3.rows().title(0).replace(QLatin1Char(' '), QLatin1Char('_'));
    w->askKeepFiles = [] { return QMessageBox::No; };
    return {{QStringLiteral("first_ms"), num(cold / 1e6, 2)},
            {QStringLiteral("again_ms"), num(warm / 1e6, 2)},
            {QStringLiteral("top"), top}};
}

void parent(Session& s) {
    const bool quick = s.quick;
    const QList<int> counts = quick ? QList<int>{10000} : QList<int>{100000, 1000000};
    const int runs = s.rounds;
    Table table({QStringLiteral("titles"), QStringLiteral("text"), QStringLiteral("path"),
                 QStringLiteral("first key ms"), QStringLiteral("count ms"),
                 QStringLiteral("next key ms"), QStringLiteral("matches")},
                3);
    Table ends({QStringLiteral("titles"), QStringLiteral("Ctrl+End to last ms"),
                QStringLiteral("longest stall ms"), QStringLiteral("added MiB"),
                QStringLiteral("rows MiB"), QStringLiteral("QSqlQueryModel added MiB")});
    Table folded({QStringLiteral("titles"), QStringLiteral("what"), QStringLiteral("first ms"),
                  QStringLiteral("count ms"), QStringLiteral("next ms"),
                  QStringLiteral("matches / first title")},
                 2);
    double foldedAtMillion = -1, sortAtMillion = -1;
    double first100k[2] = {-1, -1};
    double addedAtMillion = -1;
    for (int count : counts) {
        const QString folder = s.filePath(QString::number(count));
        QDir().mkpath(folder);
        const Figures filled =
            runChild({QStringLiteral("fill"), folder, QString::number(count)}, kChildTimeout);
        if (filled.isEmpty())
            throw db::Error(QStringLiteral("could not fill %1 titles").arg(count));
        std::printf("filled %d titles in %s s\n", count,
                    qPrintable(filled.value(QStringLiteral("seconds"))));
        std::fflush(stdout);
        double qtAdded = -1;
        for (int t = 0; t < 2; ++t) {
            const QString text = QLatin1String(t == 0 ? kCommon : kRare);
            const char* const modes[2] = {"ours", "qt"};
            const Runs both = s.inRounds(2, [&](int m, int) {
                const Figures f = runChild({QLatin1String(modes[m]), folder, text}, kChildTimeout);
                s.fail(f.isEmpty());
                return f;
            });
            const QList<Figures>& mine = both[0];
            const QList<Figures>& theirs = both[1];
            const double mineFirst = medianOf(mine, "first_ms");
            if (count == 100000) first100k[t] = medianOf(mine, "again_ms");
            table.add({QString::number(count), QStringLiteral("\"%1\"").arg(text),
                       QStringLiteral("window (filter in the database)"), num(mineFirst, 2),
                       num(medianOf(mine, "count_ms"), 1), num(medianOf(mine, "again_ms"), 2),
                       mine.value(0).value(QStringLiteral("matches"))});
            table.add({QString::number(count), QStringLiteral("\"%1\"").arg(text),
                       QStringLiteral("QSqlQueryModel + QSortFilterProxyModel"),
                       num(medianOf(theirs, "first_ms"), 1), QStringLiteral("-"),
                       num(medianOf(theirs, "again_ms"), 2),
                       theirs.value(0).value(QStringLiteral("rows"))});
            qtAdded = medianOf(theirs, "added_kib") / 1024;
        }
        const QList<Figures> endRuns = s.inRounds(1, [&](int, int) {
            const Figures f =
                runChild({QStringLiteral("end"), folder, QString::number(count)}, kChildTimeout);
            s.fail(f.isEmpty() || f.value(QStringLiteral("rows")).toInt() != count);
            return f;
        })[0];
        const double added = medianOf(endRuns, "added_kib") / 1024;
        if (count == 1000000) addedAtMillion = added;
        ends.add({QString::number(count), num(medianOf(endRuns, "end_ms"), 0),
                  num(medianOf(endRuns, "stall_ms"), 1), num(added, 1),
                  num(medianOf(endRuns, "rows_kib") / 1024, 1), num(qtAdded, 1)});
        // Then every title with its info row: the filter matches the folded texts, and sorts.
        const Figures info = runChild({QStringLiteral("info"), folder}, kChildTimeout);
        if (info.isEmpty()) throw db::Error(QStringLiteral("could not fill the info table"));
        std::printf("filled the info table in %s s\n",
                    qPrintable(info.value(QStringLiteral("seconds"))));
        std::fflush(stdout);
        for (int t = 0; t < 2; ++t) {
            const QString text = QLatin1String(t == 0 ? kCommon : kRare);
            const QList<Figures> mine = s.inRounds(1, [&](int, int) {
                const Figures f = runChild({QStringLiteral("ours"), folder, text}, kChildTimeout);
                s.fail(f.isEmpty());
                return f;
            })[0];
            folded.add({QString::number(count), QStringLiteral("filter \"%1\"").arg(text),
                        num(medianOf(mine, "first_ms"), 2), num(medianOf(mine, "count_ms"), 1),
                        num(medianOf(mine, "again_ms"), 2),
                        mine.value(0).value(QStringLiteral("matches"))});
            if (count == 1000000)
                foldedAtMillion = std::max(foldedAtMillion, medianOf(mine, "again_ms"));
        }
        const QList<Figures> sorts = s.inRounds(1, [&](int, int) {
            const Figures f = runChild({QStringLiteral("sort"), folder}, kChildTimeout);
            s.fail(f.isEmpty());
            return f;
        })[0];
        folded.add({QString::number(count), QStringLiteral("sort by length, then by title"),
                    num(medianOf(sorts, "first_ms"), 2), QStringLiteral("-"),
                    num(medianOf(sorts, "again_ms"), 2),
                    sorts.value(0).value(QStringLiteral("top"))});
        if (count == 1000000)
            sortAtMillion = std::max(medianOf(sorts, "first_ms"), medianOf(sorts, "again_ms"));
    }
    std::printf("\nfirst screen after a keystroke (the field's %d ms pause not counted), median "
                "of %d runs:\n",
                150, runs);
    table.print();
    std::printf("\nCtrl+End on the whole list, median of %d runs (memory: RSS after less the "
                "idle window's, after malloc_trim):\n",
                runs);
    ends.print();
    std::printf("\nwith an info row for every title (the filter folded over title, artist and "
                "album; a sort chosen in the header's menu), median of %d runs:\n",
                runs);
    folded.print();
    if (!quick) {
        s.target(QStringLiteral("folded filter at 1,000,000 titles <= 100 ms (next key, worst "
                                "text: %1)")
                     .arg(foldedAtMillion, 0, 'f', 2),
                 foldedAtMillion >= 0 && foldedAtMillion <= 100);
        s.target(QStringLiteral("sort at 1,000,000 titles <= 100 ms (worse of two: %1)")
                     .arg(sortAtMillion, 0, 'f', 2),
                 sortAtMillion >= 0 && sortAtMillion <= 100);
        const bool fast =
            first100k[0] >= 0 && first100k[0] <= 50 && first100k[1] >= 0 && first100k[1] <= 50;
        s.target(QStringLiteral("first screen after a keystroke at 100,000 titles <= 50 ms (next "
                                "key: common %1, rare %2)")
                     .arg(first100k[0], 0, 'f', 2)
                     .arg(first100k[1], 0, 'f', 2),
                 fast);
        s.target(QStringLiteral("1,000,000 titles fetched add <= 60 MiB (%1 MiB)")
                     .arg(addedAtMillion, 0, 'f', 1),
                 addedAtMillion >= 0 && addedAtMillion <= 60);
    }
}

} // namespace

int main(int argc, char** argv) {
    return benchMain(
        argc, argv,
        {"bench_find",
         {{"fill", [](const QStringList& a) { return fillTitles(a.value(0), a.value(1).toInt()); },
           true},
          {"ours", ours, true},
          {"qt", qt, true, false},
          {"end", toEnd, true},
          {"info", fillInfo, true},
          {"sort", sorted, true}},
         parent});
}
