#include "TestSupport.h"
#include "WindowDriver.h"
#include "db/DatabaseFixture.h"
#include "ui/Feedback.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

// Commits rows with these titles (and no file) in a database of its own, as another desktop
// would have.
void seed(const QStringList& titles) {
    Database db;
    db.connection.connect();
    db.query.open();
    for (const QString& title : titles)
        db.insertTitle(title);
    db.transaction.commit();
}

// Types text into the filter field and waits until the list and the count have followed.
void typeFilter(TfrmSonacrate& w, const QString& text) {
    w.edFilter->setText(text);
    QTRY_VERIFY(!w.isWorking() && w.edFilter->text() == text);
    w.applyFilter();
    waitIdle(w);
}

} // namespace

class TestFind : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void init() {
        errors.clear();
        beeps = 0;
    }

    void filterMatches_data();
    void filterMatches();
    void filterFindsOwnStoresAndCounts();
    void commandsActOnShownRows();
    void filterKeys();
    void endReachesLastTitle_data();
    void endReachesLastTitle();
};

void TestFind::filterMatches_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    // Sorted, as titles() gives them.
    QTest::newRow("none") << "" << QStringList{"100% Rock.mp3", "Abc.mp3",   "It's over.wav",
                                               "a_b.mp3",       "axb.mp3",   "drop.mp3",
                                               "Éclair.mp3",    "éclair.mp3"};
    QTest::newRow("ASCII in either case") << "ABC" << QStringList{"Abc.mp3"};
    QTest::newRow("extension") << ".WAV" << QStringList{"It's over.wav"};
    QTest::newRow("quote") << "it's" << QStringList{"It's over.wav"};
    QTest::newRow("percent is no wildcard") << "0%" << QStringList{"100% Rock.mp3"};
    QTest::newRow("underscore is no wildcard") << "a_" << QStringList{"a_b.mp3"};
    QTest::newRow("statement text") << "'; DELETE FROM TEST; --" << QStringList{};
    QTest::newRow("other letters exactly") << "éc" << QStringList{"éclair.mp3"};
    QTest::newRow("no match") << "zzz" << QStringList{};
    // As long as a title can be, in two-byte letters: searched for whole.
    QTest::newRow("longest") << QString(100, QChar(0x00E9)) << QStringList{};
}

// The filter narrows the list to the titles containing its text: ASCII letters in either case,
// everything else as typed, the text a value and never SQL.
void TestFind::filterMatches() {
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    TempFolder folder;
    seed({"Abc.mp3", "axb.mp3", "a_b.mp3", "100% Rock.mp3", "It's over.wav", "drop.mp3",
          "éclair.mp3", "Éclair.mp3"});
    auto w = makeWindow();
    openList(*w);
    typeFilter(*w, filter);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*w), expected);
    if (filter.isEmpty())
        QCOMPARE(w->lblMatches->text(), QString());
    else
        QCOMPARE(w->lblMatches->text(),
                 expected.size() == 1 ? QStringLiteral("1 title matches")
                                      : QStringLiteral("%1 titles match").arg(expected.size()));
    if (expected.isEmpty())
        QCOMPARE(w->IB_LookupList1->status(),
                 QStringLiteral("No title contains \u201c%1\u201d.").arg(filter));
    // Every row is still there once the filter is cleared.
    typeFilter(*w, QString());
    QCOMPARE(w->dsMP3.rowCount(), 8);
}

// The filter reads through the window's transaction: its own stores not yet committed are
// found, and counted; a later store that matches joins the list and the count.
void TestFind::filterFindsOwnStoresAndCounts() {
    TempFolder folder;
    seed({"song one.mp3", "other.wav"});
    writeFile("song two.mp3", "two");
    writeFile("song three.mp3", "three");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("song two.mp3"));
    typeFilter(*w, "SONG");
    QCOMPARE(titles(*w), (QStringList{"song one.mp3", "song two.mp3"}));
    QCOMPARE(w->lblMatches->text(), QStringLiteral("2 titles match"));
    store(*w, folder.file("song three.mp3"));
    QCOMPARE(titles(*w), (QStringList{"song one.mp3", "song three.mp3", "song two.mp3"}));
    QCOMPARE(w->lblMatches->text(), QStringLiteral("3 titles match"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    w->askKeepFiles = [] { return QMessageBox::No; };
}

// With a filter set, the commands act on the rows the user sees, by ID: all marked rows shown
// are deleted, the hidden ones stay; a save writes the shown current row.
void TestFind::commandsActOnShownRows() {
    TempFolder folder;
    seed({"keep 1.mp3", "live a.mp3", "keep 2.mp3", "live b.mp3", "keep 3.mp3"});
    auto w = makeWindow();
    openList(*w);
    typeFilter(*w, "live");
    QCOMPARE(w->dsMP3.rowCount(), 2);
    w->IB_LookupList1->selectAll();
    int asked = 0;
    w->askDelete = [&](int count) {
        asked = count;
        return QMessageBox::Yes;
    };
    w->actDelete->trigger();
    waitIdle(*w);
    QCOMPARE(asked, 2);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(w->dsMP3.rowCount(), 0);
    typeFilter(*w, QString());
    QCOMPARE(titles(*w), (QStringList{"keep 1.mp3", "keep 2.mp3", "keep 3.mp3"}));
    w->askKeepFiles = [] { return QMessageBox::No; };
}

// Ctrl+F focuses the field; typing narrows the list shortly after the last key; Escape clears
// it and gives the list the focus without closing the window; typing in the list still beeps.
void TestFind::filterKeys() {
    TempFolder folder;
    seed({"alpha.mp3", "beta.mp3", "gamma.mp3"});
    auto w = makeWindow();
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    QCOMPARE(w->dsMP3.rowCount(), 3);
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(w->edFilter->hasFocus());
    QSignalSpy resets(&w->dsMP3, &QAbstractItemModel::modelReset);
    QTest::keyClicks(w->edFilter, "ph");
    // One read of the list for the two keys, once the typing paused.
    QTRY_COMPARE(w->dsMP3.rowCount(), 1);
    waitIdle(*w);
    QCOMPARE(resets.size(), 1);
    QCOMPARE(w->dsMP3.rows().title(0), QStringLiteral("alpha.mp3"));
    // Enter filters at once and goes to the list; the store's dialog stays shut.
    w->chooseFileToStore = [] {
        qWarning("the store's dialog opened");
        return QString();
    };
    w->actFind->trigger();
    QTest::keyClicks(w->edFilter, "et"); // replaces the text Ctrl+F marked
    QTest::keyClick(w->edFilter, Qt::Key_Return);
    QVERIFY(w->IB_LookupList1->hasFocus());
    waitIdle(*w);
    QCOMPARE(titles(*w), QStringList{"beta.mp3"});
    QTest::keyClick(w->edFilter, Qt::Key_Escape);
    QVERIFY(w->isVisible());
    QCOMPARE(w->edFilter->text(), QString());
    QVERIFY(w->IB_LookupList1->hasFocus());
    waitIdle(*w);
    QCOMPARE(w->dsMP3.rowCount(), 3);
    QCOMPARE(beeps, 0);
    QTest::keyClicks(w->IB_LookupList1, "b");
    QCOMPARE(beeps, 1);
    // The field takes no more than a title holds.
    w->edFilter->setText(QString(100, QChar(0x00E9)));
    QTest::keyClicks(w->edFilter, "x");
    QCOMPARE(w->edFilter->text(), QString(100, QChar(0x00E9)));
    w->edFilter->clear();
    QCOMPARE(w->edFilter->text(), QString());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestFind::endReachesLastTitle_data() {
    QTest::addColumn<bool>("byKey");
    QTest::newRow("Ctrl+End") << true;
    QTest::newRow("scroll bar dragged to the end") << false;
}

// Ctrl+End, or the scroll bar dragged to its end, reaches the last title however many there
// are: the rest comes on the worker while the list answers.
void TestFind::endReachesLastTitle() {
    QFETCH(bool, byKey);
    TempFolder folder;
    constexpr int kRows = 3000;
    QStringList many;
    for (int i = 0; i < kRows; ++i)
        many << QStringLiteral("title %1.mp3").arg(i, 5, 10, QLatin1Char('0'));
    seed(many);
    auto w = makeWindow();
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    QVERIFY(w->dsMP3.rowCount() < kRows);
    w->IB_LookupList1->setFocus();
    if (byKey) {
        QTest::keyClick(w->IB_LookupList1, Qt::Key_End, Qt::ControlModifier);
    } else {
        QScrollBar* bar = w->IB_LookupList1->verticalScrollBar();
        bar->setSliderDown(true);
        bar->setValue(bar->maximum());
        bar->setSliderDown(false);
    }
    waitIdle(*w);
    QApplication::processEvents();
    QCOMPARE(w->dsMP3.rowCount(), kRows);
    const QModelIndex last = w->dsMP3.index(kRows - 1, 0);
    QVERIFY(w->IB_LookupList1->viewport()->rect().intersects(w->IB_LookupList1->visualRect(last)));
    if (byKey) QCOMPARE(w->dsMP3.currentRow(), kRows - 1);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

QTEST_MAIN(TestFind)
#include "tst_find.moc"
