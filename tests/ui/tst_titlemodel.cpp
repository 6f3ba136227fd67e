#include "db/DatabaseFixture.h"
#include "ui/JobController.h"
#include "ui/TitleList.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/ListJobs.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <optional>

namespace {

// The window's query, title model and jobs over the shared fixture's database.
struct Listed : fixture::Database {
    ui::TitleModel model;
    ui::JobController jobs{connection, transaction, query};

    Listed() { ui::feedList(model, jobs); }

    void wait() {
        while (jobs.isRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    void open() {
        jobs.start(std::make_unique<ui::OpenJob>(ui::TitleModel::batch), &model,
                   [this](const ui::OpenResult& result) { ui::showRows(model, result); });
        wait();
    }
    // then: run once the refresh's first rows are in the list.
    void refresh(const std::function<void()>& then = {}) {
        startRefresh(model.rowCount(), then);
        wait();
    }
    void startRefresh(int rows, const std::function<void()>& then = {}) {
        jobs.start(std::make_unique<ui::RefreshJob>(rows), &model,
                   [this, then](const ui::RefreshResult& result) {
                       ui::showRows(model, result);
                       if (then) then();
                   });
    }
    void commit() {
        // The commit closes the list's cursor, as the window's does.
        jobs.start(std::make_unique<ui::CommitJob>(), &model,
                   [this](const ui::CommitResult&) { model.clear(); });
        wait();
    }

    QStringList shownTitles() const {
        QStringList out;
        for (int r = 0; r < model.rowCount(); ++r)
            out << model.data(model.index(r, 0), Qt::DisplayRole).toString();
        out.sort();
        return out;
    }

    // As the list does once scrolled to its end. Every round but the last brings rows, so the
    // loop is bounded; one that went on would never let the list return.
    void fetchToEnd(int total) {
        // A request already out (the tester makes some) comes back first.
        wait();
        for (int round = 0; model.canFetchMore({}); ++round) {
            QVERIFY2(round <= total / ui::TitleModel::batch + 1, "more is offered forever");
            model.fetchMore({});
            wait();
        }
    }
};

QStringList numbered(int count) {
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("title %1").arg(i, 4, 10, QLatin1Char('0'));
    return out;
}

// What a listener connected after the others sees: rows appended in order, each once, and
// resets.
struct LateListener {
    int seen = 0;
    bool ordered = true;

    explicit LateListener(const ui::TitleModel& model) : seen(model.rowCount()) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                         [this](const QModelIndex&, int first, int last) {
                             ordered = ordered && first == seen;
                             seen += last - first + 1;
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &model,
                         [this, &model] { seen = model.rowCount(); });
    }
};

} // namespace

class TestTitleModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void testerThroughOpenFetchRefreshCommit_data();
    void testerThroughOpenFetchRefreshCommit();
    void fetchFromRowSignalAnnouncesOnce_data();
    void fetchFromRowSignalAnnouncesOnce();
    void fetchMoreAsksForGrowingParts();
    void scrollingFetchesAhead();
    void refreshShowsFirstRowsThenTheRest_data();
    void refreshShowsFirstRowsThenTheRest();
    void failedFetchIsKeptAndSignalled();
    void rowsKeepTheirTitlesPastTextBlocks();
    void currentAfterRemoving_data();
    void currentAfterRemoving();
};

void TestTitleModel::testerThroughOpenFetchRefreshCommit_data() {
    QTest::addColumn<int>("rows");
    QTest::newRow("empty") << 0;
    QTest::newRow("one row") << 1;
    QTest::newRow("one batch") << ui::TitleModel::batch;
    QTest::newRow("one batch and a row") << ui::TitleModel::batch + 1;
    QTest::newRow("several batches") << 2 * ui::TitleModel::batch + 88;
}

// Qt 6.4's tester handles modelReset in two slots, its full check connected before the slot
// that ends the reset it saw begin. The full check calls fetchMore, so when a reset leaves rows
// to fetch, they count as "inserted during a reset" though the reset is over. Across such a
// reset (open, refresh) no tester watches; a fresh one takes over after it, and its constructor
// runs the same full check the reset would have. A reset that leaves nothing to fetch (the
// commit's close) keeps the tester.
void TestTitleModel::testerThroughOpenFetchRefreshCommit() {
    QFETCH(int, rows);
    TempFolder folder;
    Listed d;
    QStringList expected = numbered(rows);
    for (const QString& title : expected)
        d.insertTitle(title);
    d.transaction.commit();
    std::optional<QAbstractItemModelTester> tester;
    QSignalSpy aboutToReset(&d.model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reset(&d.model, &QAbstractItemModel::modelReset);

    d.open();
    QCOMPARE(aboutToReset.size(), 1);
    QCOMPARE(reset.size(), 1);
    tester.emplace(&d.model);
    d.fetchToEnd(rows);
    QCOMPARE(d.shownTitles(), expected);
    QVERIFY(d.model.atEnd());

    // Two stores in the same transaction, the row marker on the last row shown.
    if (rows > 0) d.model.setCurrentRow(rows - 1);
    const auto marked = d.model.currentId();
    d.insertTitle("x");
    d.insertTitle("y");
    expected << "x"
             << "y";
    tester.reset();
    d.refresh();
    QCOMPARE(aboutToReset.size(), 2);
    QCOMPARE(reset.size(), 2);
    tester.emplace(&d.model);
    // The marker stays on its row's ID (the first row when there was none), and that row is
    // one the list has.
    QVERIFY(d.model.currentRow() >= 0);
    if (marked) QCOMPARE(d.model.currentId(), marked);
    QVERIFY(!d.model.headerData(d.model.currentRow(), Qt::Vertical, Qt::DecorationRole).isNull());
    d.fetchToEnd(rows + 2);
    QCOMPARE(d.shownTitles(), expected);

    d.commit();
    QCOMPARE(aboutToReset.size(), 3);
    QCOMPARE(reset.size(), 3);
    QVERIFY(!d.query.isOpen());
    QCOMPARE(d.model.rowCount(), 0);
    QVERIFY(!d.model.canFetchMore({}));

    tester.reset();
    d.open();
    tester.emplace(&d.model);
    d.fetchToEnd(rows + 2);
    QCOMPARE(d.shownTitles(), expected);
}

void TestTitleModel::fetchFromRowSignalAnnouncesOnce_data() {
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("rowsAboutToBeInserted") << QByteArray("rowsAboutToBeInserted");
    QTest::newRow("rowsInserted") << QByteArray("rowsInserted");
}

// A listener may ask for more while the model announces rows, as the tester does; listeners
// after it must still see each row once and in order, and more is not offered meanwhile, so
// the list's fetch loop ends.
void TestTitleModel::fetchFromRowSignalAnnouncesOnce() {
    QFETCH(QByteArray, signal);
    TempFolder folder;
    Listed d;
    const QStringList expected = numbered(2 * ui::TitleModel::batch + 88);
    for (const QString& title : expected)
        d.insertTitle(title);
    d.transaction.commit();
    d.open();

    int offered = 0;
    bool asking = false;
    auto askForMore = [&] {
        // Like the tester, not again from inside its own request.
        if (asking) return;
        const QScopedValueRollback inside(asking, true);
        if (d.model.canFetchMore({})) ++offered;
        d.model.fetchMore({});
    };
    if (signal == "rowsInserted")
        connect(&d.model, &QAbstractItemModel::rowsInserted, this, askForMore);
    else
        connect(&d.model, &QAbstractItemModel::rowsAboutToBeInserted, this, askForMore);
    LateListener late(d.model);

    d.fetchToEnd(expected.size());
    QVERIFY(late.ordered);
    QCOMPARE(late.seen, d.model.rowCount());
    QCOMPARE(offered, 0);
    QCOMPARE(d.shownTitles(), expected);
}

// Scrolling a long list to its end by fetchMore takes a few hops to the worker, not one per
// batch: after the first screen's batch each request asks for twice as many rows as the one
// before, up to the largest part, and every row still arrives once, in order. A list read anew
// starts again from a batch, so that its own first screen is not held up.
void TestTitleModel::fetchMoreAsksForGrowingParts() {
    constexpr int total = 20000;
    TempFolder folder;
    Listed d;
    QStringList expected = numbered(total);
    for (const QString& title : expected)
        d.insertTitle(title);
    d.transaction.commit();
    expected.sort();
    d.open();
    QCOMPARE(d.model.rowCount(), ui::TitleModel::batch);

    QList<int> asked;
    connect(&d.model, &ui::TitleModel::fetchRequested, this, [&](int rows) { asked << rows; });
    LateListener late(d.model);
    d.fetchToEnd(total);
    QVERIFY(late.ordered);
    QCOMPARE(late.seen, total);
    QCOMPARE(d.shownTitles(), expected);
    QVERIFY(!asked.isEmpty());
    QCOMPARE(asked.first(), 2 * ui::TitleModel::batch);
    for (int i = 1; i < asked.size(); ++i)
        QCOMPARE(asked[i], std::min(2 * asked[i - 1], ui::TitleModel::largestPart));
    // 512, 1,024, 2,048, 4,096, 8,192, then what is left.
    QVERIFY2(asked.size() <= 6, qPrintable(QString::number(asked.size())));

    d.commit();
    d.open();
    asked.clear();
    d.model.fetchMore({});
    d.wait();
    QCOMPARE(asked, QList<int>{2 * ui::TitleModel::batch});
    QCOMPARE(d.model.rowCount(), 3 * ui::TitleModel::batch);
}

// Scrolling down asks for the next part before the end of the rows is reached, while fewer
// than aheadRows rows are left below the view, so that scrolling on finds them there; farther
// from the end it asks for nothing, so the list holds little more than was scrolled to.
void TestTitleModel::scrollingFetchesAhead() {
    TempFolder folder;
    Listed d;
    for (const QString& title : numbered(20000))
        d.insertTitle(title);
    d.transaction.commit();
    ui::TitleList view;
    view.resize(400, 215);
    view.setModel(&d.model);
    view.show();
    d.open();
    QCOMPARE(d.model.rowCount(), ui::TitleModel::batch);
    QList<int> asked;
    connect(&d.model, &ui::TitleModel::fetchRequested, this, [&](int rows) { asked << rows; });
    QScrollBar* bar = view.verticalScrollBar();
    auto scrollTo = [&](int row) {
        bar->setValue(row);
        d.wait();
        QCoreApplication::processEvents();
        QVERIFY(bar->value() < bar->maximum());
    };
    // One row at a time near the start: the parts grow until aheadRows are left below.
    for (int row = 1; row <= 8; ++row)
        scrollTo(row);
    QCOMPARE(asked, (QList<int>{512, 1024, 2048, 4096}));
    QCOMPARE(d.model.rowCount(), 7936);
    scrollTo(3000);
    QCOMPARE(asked.size(), 4);
    // Nearer the end than aheadRows: the next part comes before the end is reached.
    scrollTo(4000);
    QCOMPARE(asked.size(), 5);
    QCOMPARE(asked.last(), 8192);
    QCOMPARE(d.model.rowCount(), 7936 + 8192);
    QVERIFY(d.model.canFetchMore({}));
}

void TestTitleModel::refreshShowsFirstRowsThenTheRest_data() {
    QTest::addColumn<int>("current");  // the current row before
    QTest::addColumn<bool>("deleted"); // and deleted before the refresh
    QTest::addColumn<int>("fallback"); // the row it then goes to, -1: none set
    QTest::addColumn<int>("expected"); // the row of before that is current after
    QTest::addColumn<bool>("again");   // refreshed again as soon as the first rows are in
    QTest::newRow("among the first rows") << 10 << false << -1 << 10 << false;
    QTest::newRow("beyond them") << 4500 << false << -1 << 4500 << false;
    QTest::newRow("beyond them, gone, to its fallback") << 4500 << true << 4501 << 4501 << false;
    QTest::newRow("the last, gone, to its place") << 4999 << true << -1 << 4998 << false;
    QTest::newRow("beyond them, refreshed again") << 4500 << false << -1 << 4500 << true;
}

// A refresh of many rows held resets the list with its first rows only; the rest comes after in
// parts, up to what was held, and the current row finds its ID (or its fallback, or its place)
// once its part is there. Until then no row is current.
void TestTitleModel::refreshShowsFirstRowsThenTheRest() {
    QFETCH(int, current);
    QFETCH(bool, deleted);
    QFETCH(int, fallback);
    QFETCH(int, expected);
    QFETCH(bool, again);
    constexpr int held = 5000;
    TempFolder folder;
    Listed d;
    for (const QString& title : numbered(held))
        d.insertTitle(title);
    d.transaction.commit();
    d.open();
    d.model.fetchAll();
    d.wait();
    QCOMPARE(d.model.rowCount(), held);
    d.model.setCurrentRow(current);
    const qint64 wanted = d.model.idAt(expected);
    if (deleted) {
        d.jobs.start(std::make_unique<ui::DeleteJob>(std::vector<qint64>{d.model.idAt(current)}));
        d.wait();
    }
    if (fallback >= 0) d.model.setFallback(d.model.idAt(fallback));

    int rowsAtReset = -1, currentAtReset = -2;
    connect(&d.model, &QAbstractItemModel::modelReset, this, [&] {
        rowsAtReset = d.model.rowCount();
        currentAtReset = d.model.currentRow();
    });
    QSignalSpy inserted(&d.model, &QAbstractItemModel::rowsInserted);
    // The second refresh comes while the rest of the first is read, or waits for it: the
    // current row's ID goes on to it either way.
    d.refresh([&] {
        if (std::exchange(again, false)) d.startRefresh(held);
    });
    QCOMPARE(rowsAtReset, ui::TitleModel::batch);
    QCOMPARE(currentAtReset, current < ui::TitleModel::batch ? current : -1);
    const int left = held - (deleted ? 1 : 0);
    QCOMPARE(d.model.rowCount(), left);
    QVERIFY2(inserted.size() > 1, "the rest came in one piece");
    QCOMPARE(inserted.first().at(1).toInt(), ui::TitleModel::batch);
    QCOMPARE(d.model.currentId(), std::optional<qint64>(wanted));
    QCOMPARE(d.model.idAt(d.model.currentRow()), wanted);
    QVERIFY(!d.model.headerData(d.model.currentRow(), Qt::Vertical, Qt::DecorationRole).isNull());
    QStringList titles = numbered(held);
    if (deleted) titles.removeAt(current);
    QCOMPARE(d.shownTitles(), titles);
}

// A fetch that fails shows no box from inside the model: the error is kept and signalled, and
// the list asks for nothing more from a cursor that failed.
void TestTitleModel::failedFetchIsKeptAndSignalled() {
    TempFolder folder;
    Listed d;
    for (const QString& title : numbered(ui::TitleModel::batch + 10))
        d.insertTitle(title);
    d.transaction.commit();
    d.open();
    QVERIFY(d.model.canFetchMore({}));
    QVERIFY(d.model.lastError().isEmpty());
    // The transaction goes under the open cursor.
    d.transaction.rollback();
    QSignalSpy failed(&d.model, &ui::TitleModel::errorOccurred);
    d.model.fetchMore({});
    d.wait();
    QCOMPARE(failed.size(), 1);
    QVERIFY2(d.model.lastError().startsWith("ISC ERROR CODE:"), qPrintable(d.model.lastError()));
    QCOMPARE(failed[0][0].toString(), d.model.lastError());
    QVERIFY(!d.model.canFetchMore({}));
    QCOMPARE(d.model.rowCount(), ui::TitleModel::batch);
}

// The titles' text is kept in blocks: rows added one by one and in parts, across several
// blocks, each keep their own title, ID and file.
void TestTitleModel::rowsKeepTheirTitlesPastTextBlocks() {
    auto titleOf = [](int i) {
        // Up to 200 characters, some of them two bytes long: 3,000 rows hold about 1.7 MB.
        return QStringLiteral("%1 ").arg(i, 5, 10, QLatin1Char('0')) +
               QString(i % 200, i % 3 ? QLatin1Char('x') : QChar(0x00E9));
    };
    db::TitleRows rows, part;
    for (int i = 0; i < 6000; ++i) {
        const QByteArray text = titleOf(i).toUtf8();
        db::TitleRows& into = i < 3000 ? rows : part;
        into.add(i + 1, text.constData(), int(text.size()),
                 i % 2 ? std::optional(db::BlobId{quint32(i), quint32(i * 7)}) : std::nullopt);
    }
    rows.append(part);
    rows.squeeze();
    QCOMPARE(rows.size(), 6000);
    for (int i = 0; i < 6000; ++i) {
        QCOMPARE(rows.id(i), qint64(i + 1));
        QCOMPARE(rows.title(i), titleOf(i));
        const auto file = rows.file(i);
        QCOMPARE(file.has_value(), bool(i % 2));
        if (file) QVERIFY(*file == (db::BlobId{quint32(i), quint32(i * 7)}));
    }
    QCOMPARE(rows.rowOf(4321), 4320);
}

void TestTitleModel::currentAfterRemoving_data() {
    QTest::addColumn<int>("rows");    // IDs 1 to rows, in that order
    QTest::addColumn<int>("current"); // the current row
    QTest::addColumn<QList<qint64>>("removed");
    QTest::addColumn<qint64>("after"); // 0: none
    QTest::newRow("current stays") << 5 << 2 << QList<qint64>{1, 5} << qint64(3);
    QTest::newRow("next one that stays") << 5 << 1 << QList<qint64>{2, 3} << qint64(4);
    QTest::newRow("marked rows apart") << 5 << 1 << QList<qint64>{1, 2, 4} << qint64(3);
    QTest::newRow("last row: the one before") << 5 << 4 << QList<qint64>{4, 5} << qint64(3);
    QTest::newRow("first row alone") << 1 << 0 << QList<qint64>{1} << qint64(0);
    QTest::newRow("all of them") << 3 << 1 << QList<qint64>{3, 1, 2} << qint64(0);
    QTest::newRow("IDs not shown") << 3 << 2 << QList<qint64>{7} << qint64(3);
    QTest::newRow("empty list") << 0 << -1 << QList<qint64>{1} << qint64(0);
}

// The row a delete leaves current, worked out before the rows go.
void TestTitleModel::currentAfterRemoving() {
    QFETCH(int, rows);
    QFETCH(int, current);
    QFETCH(QList<qint64>, removed);
    QFETCH(qint64, after);
    db::TitleRows shown;
    for (int i = 1; i <= rows; ++i) {
        const QByteArray title = QByteArray::number(i);
        shown.add(i, title.constData(), int(title.size()), std::nullopt);
    }
    ui::TitleModel model;
    model.resetRows(std::move(shown), true, {});
    model.setCurrentRow(current);
    QCOMPARE(model.currentRow(), current);
    const std::optional<qint64> expected = after ? std::optional(after) : std::nullopt;
    QCOMPARE(model.currentAfterRemoving({removed.begin(), removed.end()}), expected);
}

QTEST_MAIN(TestTitleModel)
#include "tst_titlemodel.moc"
