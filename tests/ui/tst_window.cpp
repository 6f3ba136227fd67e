#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/NormalUser.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Store.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/StatusLine.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace row = db::storedfile;

// CaughtFeedback supplies the errors list and beeps counter that the cases assert on; they
// accumulate across a case and are cleared in init().
class TestWindow : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    // Root reads and writes anything: permission cases run as the normal user in a child
    // instead. Returns false when this process should go on with the case itself.
    static bool ranAsNormalUser(const char* testCase) {
        // Only when normaluser::mustSwitch() holds does the case move to a child; otherwise the
        // caller carries on in this process.
        if (!normaluser::mustSwitch()) return false;
        // The temporary home lives until this function returns, which is after the child has
        // finished or timed out, so the child's home exists for its whole run.
        QTemporaryDir home;
        // qFail only records the failure; the child is still started, and the caller returns
        // either way.
        if (!normaluser::give({home.path()}))
            QTest::qFail("cannot hand the home folder over", __FILE__, __LINE__);
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The single argument is a QtTest function name, optionally with ":datatag", so the child
        // runs just that one case or data row.
        normaluser::start(child, QCoreApplication::applicationFilePath(), {testCase},
                          QProcessEnvironment::systemEnvironment(), home.path());
        // Two minutes at most; a child still running by then counts as a failure like a non-zero
        // exit.
        const bool finished = child.waitForFinished(120000);
        const QByteArray output = child.readAll();
        // The child's merged stdout and stderr become the failure message, so its own QtTest
        // report shows up here.
        if (!finished || child.exitCode() != 0)
            QTest::qFail(output.constData(), __FILE__, __LINE__);
        // True even after a failure, so the caller returns instead of running the case again as
        // root.
        return true;
    }

    // Titles committed to the database in the current folder, seen by a fresh start.
    QStringList committedTitles() {
        // A new window opens its own connection and reads only what has been committed, so
        // anything another window left uncommitted is absent from the result.
        auto w = makeWindow();
        openList(*w);
        return titles(*w);
    }

private slots:
    void initTestCase() { loadClient(); }
    // Cleared per case so counts like errors.size() == 1 and beeps == 1 refer to this case alone.
    void init() {
        errors.clear();
        beeps = 0;
    }

    void layout();
    void firstStartCreatesDatabase();
    void slowFirstStartNamesTheDatabase();
    void activationRefreshesKeepingTheRow();
    void refreshShowsItsScreenFirst_data();
    void refreshShowsItsScreenFirst();
    void failedOpenShowsErrorAndRetries();
    void closeButtonCommits_data();
    void closeButtonCommits();
    void closeOtherwiseAsks_data();
    void closeOtherwiseAsks();
    void listFollowsClicks();
    void typingInListBeeps();
    void scrollingToEndFetchesAll();

    void storeAndSaveRoundTrip();
    void storeSameFileTwice();
    void storeLongAndMultiByteNames();
    void cancelOpenDialog();
    void badFilesStoreNothing_data();
    void badFilesStoreNothing();
    void serverRefusalLeavesNothingPending();
    void cancelDuringLargeStore();
    void progressShownWhileStoring();
    void filterAnswersDuringStore();
    void busyRefusesClose();
    void closeDuringSaveRefused();
    void enterStartsStore();

    void saveClickedRow();
    void saveEmptyListAndNullBlob();
    void saveReplacesAndSuggestsOnlyAName();
    void saveCannotCreate_data();
    void saveCannotCreate();
    void saveFailingMidwayKeepsOldFile_data();
    void saveFailingMidwayKeepsOldFile();
    // Child-only case, started by saveFailingMidwayKeepsOldFile; skips when run on its own.
    void saveFailingMidwayChild();
    void cancelDuringSave();
    void databaseFileRefused_data();
    void databaseFileRefused();
    void firstStartAsNormalUser();
    // Child-only case, started by firstStartAsNormalUser under the normal user; skips when run on
    // its own.
    void firstStartAsNormalUserChild();
};

void TestWindow::layout() {
    auto w = makeWindow();
    QCOMPARE(w->objectName(), QStringLiteral("frmSonacrate"));
    QCOMPARE(w->windowTitle(), QStringLiteral("frmSonacrate"));
    QCOMPARE(w->btn_TestIt->text(), QStringLiteral("&Load it from disk"));
    QVERIFY(w->btn_TestIt->isDefault());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QCOMPARE(w->bbSave->text(), QStringLiteral("&Save it to disk"));
    QVERIFY(!w->bbSave->icon().pixmap(20, QIcon::Disabled).isNull());
    QCOMPARE(w->Label1->text(), QStringLiteral("my MP3's"));
    // Every control lies inside the window, at its first size and enlarged, and the list
    // (with its scroll bar) ends 8 px inside the right and bottom edges; the window gets no
    // smaller than its first size.
    const QSize first = w->size();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Checked twice: at the size the window starts with and after enlarging to 1200x900, so
    // anchored controls must follow the resize.
    for (const QSize size : {first, QSize(1200, 900)}) {
        w->resize(size);
        QApplication::processEvents();
        const QRect inside = w->rect();
        // Only direct children: nested widgets are placed relative to their own parent, not to the
        // window's rect.
        for (QWidget* control : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            QVERIFY2(inside.contains(control->geometry()), qPrintable(control->objectName()));
        const QRect list = w->IB_LookupList1->geometry();
        // QRect::right() is the last pixel inside, so 8 here means 8 px of margin between the list
        // and the window's right edge.
        QCOMPARE(inside.right() - list.right(), 8);
        // The status line under it, as wide, ends there instead.
        const QRect status = w->statusLine->geometry();
        QCOMPARE(inside.bottom() - status.bottom(), 8);
        QCOMPARE(status.left(), list.left());
        QCOMPARE(status.right(), list.right());
        QVERIFY(status.top() > list.bottom());
    }
    // A request smaller than the first size is clamped back to it, so the first size acts as the
    // minimum.
    w->resize(300, 200);
    QCOMPARE(w->size(), first);
    // Row-header width 20 and row height 17 are fixed values the list must keep.
    QCOMPARE(w->IB_LookupList1->verticalHeader()->width(), 20);
    QCOMPARE(w->IB_LookupList1->verticalHeader()->defaultSectionSize(), 17);
    // Tab order runs Load, Save, Close.
    QCOMPARE(w->btn_TestIt->nextInFocusChain(), w->bbSave);
    QCOMPARE(w->bbSave->nextInFocusChain(), w->btn_Cancel);
}

void TestWindow::firstStartCreatesDatabase() {
    TempFolder folder;
    auto w = makeWindow();
    // No database yet: showing the window is what creates it.
    QVERIFY(!QFile::exists("test.gdb"));
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // The list says what it waits for while the database is made and opened.
    QVERIFY(w->IB_LookupList1->status().startsWith("Opening test.gdb"));
    waitIdle(*w);
    QVERIFY(w->IB_LookupList1->status().isEmpty());
    QVERIFY(errors.isEmpty());
    QVERIFY(QFile::exists(folder.file("test.gdb")));
    QVERIFY(w->dsMP3.isOpen());
    QCOMPARE(w->dsMP3.rowCount(), 0);
    QCOMPARE(w->dsMP3.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("MP3TITLE"));
    // Creating the database leaves nothing to commit, so closing right after a first start has
    // nothing to ask about.
    QVERIFY(!w->IB_Transaction.hasChanges());
}

// The slow-open text comes while the worker creates the database: it names the database as the
// first status did, never the file the creation builds beside it, and reads nothing the worker
// changes (ThreadSanitizer's build checks that).
void TestWindow::slowFirstStartNamesTheDatabase() {
    TempFolder folder;
    auto w = makeWindow();
    // With a 1 ms delay the "Still opening" text is due almost at once, long before a creation can
    // finish.
    w->slowOpenMs = 1;
    // Activated directly without showing the window; the first status is set synchronously, so it
    // can be compared before any event runs.
    w->FormActivate();
    QCOMPARE(w->IB_LookupList1->status(), QStringLiteral("Opening test.gdb…"));
    // A creation takes far longer than the timer.
    while (w->isWorking() && !w->IB_LookupList1->status().startsWith("Still opening"))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const QString slow = w->IB_LookupList1->status();
    // With the timer at 1 ms the elapsed time reported is 0 s.
    QVERIFY2(slow.startsWith("Still opening test.gdb after 0 s."), qPrintable(slow));
    // The slow text names test.gdb twice and never the ".partial" file the creation works on.
    QVERIFY2(slow.count("test.gdb") == 2 && !slow.contains(".partial"), qPrintable(slow));
    waitIdle(*w);
    QVERIFY(errors.isEmpty());
    QVERIFY(w->dsMP3.isOpen());
    QVERIFY(w->IB_LookupList1->status().isEmpty());
    // Hidden files are listed too, so any side file of the creation must be gone once the open
    // ends.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"test.gdb"});
}

// Activating the window again reads the list again (others may have stored meanwhile); the
// current row stays on its ID, and nothing is opened twice.
void TestWindow::activationRefreshesKeepingTheRow() {
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        // Each file's bytes are its own name, so the three contents differ.
        writeFile(name, name);
        store(*w, folder.file(name));
    }
    // Row 1 is b.mp3 in the three-row list; its ID is what must survive the refreshes.
    w->dsMP3.setCurrentRow(1);
    const auto current = w->dsMP3.currentId();
    QSignalSpy resets(&w->dsMP3, &QAbstractItemModel::modelReset);
    QStringList others; // the jobs that ended other than as refreshes
    // Every job that ends is inspected; anything besides a refresh or a count means an activation
    // opened something again.
    connect(&w->jobs(), &ui::JobController::ended, w.get(), [&](const ui::Job& job) {
        // The status line's count follows every read of the list.
        if (!dynamic_cast<const ui::RefreshJob*>(&job) && !dynamic_cast<const ui::CountJob*>(&job))
            others << typeid(job).name();
    });
    // Two activations in a row must give exactly two model resets: one refresh each, none skipped,
    // none doubled.
    openList(*w);
    openList(*w);
    QCOMPARE(resets.count(), 2);
    QVERIFY2(others.isEmpty(), qPrintable(others.join(' ')));
    QCOMPARE(w->dsMP3.currentId(), current);
    QCOMPARE(w->dsMP3.rowCount(), 3);
    QVERIFY(w->IB_LookupList1->status().isEmpty());
}

void TestWindow::refreshShowsItsScreenFirst_data() {
    // The row placed at the top of the viewport before the refresh.
    QTest::addColumn<int>("top");     // the first row the list shows
    QTest::addColumn<int>("current"); // the current row
    // 1502 is two rows below the top at 1500, so the current row is on screen.
    QTest::newRow("scrolled to the middle, current shown") << 1500 << 1502;
    // The top is row 0 and the current row 2900 is far below the screen, so the refresh must bring
    // it into view.
    QTest::newRow("at the top, current far below") << 0 << 2900;
}

// With thousands of rows held, a refresh changes the list once the rows through its screen
// have come: the list stays where it was, and the current row stays on its ID (the view's
// too) once the rest, up to what was held, is there.
void TestWindow::refreshShowsItsScreenFirst() {
    QFETCH(int, top);
    QFETCH(int, current);
    constexpr int kRows = 3000;
    TempFolder folder;
    {
        // Rows are inserted straight through the database fixture, faster than 3000 stores through
        // the window, and committed before the window opens.
        fixture::Database db;
        db.connection.connect();
        db.query.open();
        for (int i = 0; i < kRows; ++i)
            db.insertTitle(QStringLiteral("title %1.mp3").arg(i, 5, 10, QLatin1Char('0')));
        db.transaction.commit();
    }
    auto w = makeWindow();
    w->show();
    openList(*w);
    // All 3000 rows are held before the refresh; the refresh must fetch back up to that count.
    fetchAllRows(*w);
    QCOMPARE(w->dsMP3.rowCount(), kRows);
    ui::TitleList& list = *w->IB_LookupList1;
    list.setCurrentIndex(w->dsMP3.index(current, 0));
    list.scrollTo(w->dsMP3.index(top, 0), QAbstractItemView::PositionAtTop);
    QCOMPARE(list.rowAt(0), top);
    const qint64 id = *w->dsMP3.currentId();
    const int scrolled = list.verticalScrollBar()->value();
    const int lastShown = list.rowAt(list.viewport()->height() - 1);
    // True for the first data row, where the viewport reaches past row 1502; false for the second,
    // where row 2900 is off screen.
    const bool shown = lastShown > current;

    int rowsAtReset = -1;
    connect(&w->dsMP3, &QAbstractItemModel::modelReset, this,
            [&] { rowsAtReset = w->dsMP3.rowCount(); });
    w->refreshList();
    waitIdle(*w);
    // The reset came only after every row through the last one shown had arrived...
    QVERIFY(rowsAtReset > lastShown);
    // ...and before all 3000 had arrived, so the list did not wait for the whole fetch.
    QVERIFY2(rowsAtReset < kRows, "the list waited for every row it held");
    QCOMPARE(w->dsMP3.rowCount(), kRows);
    QCOMPARE(w->dsMP3.currentId(), std::optional<qint64>(id));
    QCOMPARE(list.currentIndex().row(), current);
    // With the current row on screen the scroll position is unchanged; otherwise only the current
    // row's visibility is checked.
    if (shown)
        QCOMPARE(list.verticalScrollBar()->value(), scrolled);
    else // as the list brings the current row into view when it comes with the first rows
        QVERIFY(list.viewport()->rect().contains(list.visualRect(list.currentIndex())));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestWindow::failedOpenShowsErrorAndRetries() {
    TempFolder folder;
    // 32 KiB of random bytes is a file named test.gdb that the engine cannot open as a database.
    const QByteArray garbage = randomBytes(32 * 1024);
    writeFile("test.gdb", garbage);
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    QCOMPARE(errors.size(), 1);
    // The engine's error text starts with this prefix.
    QVERIFY2(errors[0].startsWith("ISC ERROR CODE:"), qPrintable(errors[0]));
    QCOMPARE(w->dsMP3.rowCount(), 0);
    // The failed open must not replace the file with a new database.
    QCOMPARE(readFile("test.gdb"), garbage); // never overwritten
    // The activation that closing the error box causes does not fail again at once; the next
    // one retries.
    QEvent activate(QEvent::WindowActivate);
    // This activation stands for the one that closing the error box sends; it is absorbed without
    // retrying, so the error count stays at 1.
    QApplication::sendEvent(w.get(), &activate);
    waitIdle(*w);
    QCOMPARE(errors.size(), 1);
    // The next activation retries and fails again, giving a second error.
    QApplication::sendEvent(w.get(), &activate);
    waitIdle(*w);
    QCOMPARE(errors.size(), 2);
    // Once the file is gone, the next activation creates the database and opens.
    QFile::remove("test.gdb");
    // With the bad file gone, openList's activation creates a new database and opens without
    // another error.
    openList(*w);
    QCOMPARE(errors.size(), 2);
    QVERIFY(w->dsMP3.isOpen());
}

void TestWindow::closeButtonCommits_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Close") << false;
    QTest::newRow("Escape") << true;
}

void TestWindow::closeButtonCommits() {
    QFETCH(bool, escape);
    TempFolder folder;
    writeFile("a.mp3", "abc");
    {
        auto w = makeWindow();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        store(*w, folder.file("a.mp3"));
        QCOMPARE(titles(*w), QStringList{"a.mp3"});
        if (escape)
            QTest::keyClick(w.get(), Qt::Key_Escape);
        else
            w->btn_Cancel->click();
        // The commit runs on the worker; the window closes once it has succeeded.
        waitIdle(*w);
        // Hidden only after the worker's commit has ended, which waitIdle waits for.
        QVERIFY(!w->isVisible());
    }
    QVERIFY(errors.isEmpty());
    // Read through a fresh window, so it proves the commit reached the database.
    QCOMPARE(committedTitles(), QStringList{"a.mp3"});
}

void TestWindow::closeOtherwiseAsks_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QStringList>("kept");
    // Answers are stored as int because QMessageBox::StandardButton is passed through the data
    // column as an int.
    QTest::newRow("Yes keeps") << int(QMessageBox::Yes) << true << QStringList{"a.mp3"};
    QTest::newRow("No discards") << int(QMessageBox::No) << true << QStringList{};
    // Cancel leaves the window open; nothing is kept because the store is never committed before
    // the window is destroyed at the end of the block.
    QTest::newRow("Cancel stays open") << int(QMessageBox::Cancel) << false << QStringList{};
}

void TestWindow::closeOtherwiseAsks() {
    QFETCH(int, answer);
    QFETCH(bool, closed);
    QFETCH(QStringList, kept);
    TempFolder folder;
    writeFile("a.mp3", "abc");
    {
        auto w = makeWindow();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        // Nothing stored: no question.
        int asked = 0;
        // Replaces the keep-files question; it counts the calls and returns the row's answer.
        w->askKeepFiles = [&] {
            ++asked;
            return QMessageBox::StandardButton(answer);
        };
        store(*w, folder.file("a.mp3"));
        // "Yes" commits on the worker first and closes the window when that succeeded.
        QCOMPARE(w->close(), closed && answer != QMessageBox::Yes);
        waitIdle(*w);
        QCOMPARE(asked, 1);
        // After the wait, Yes and No have both hidden the window and Cancel has not.
        QCOMPARE(w->isVisible(), !closed);
    }
    QVERIFY(errors.isEmpty());
    QCOMPARE(committedTitles(), kept);

    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    int asked = 0;
    // A new window with nothing stored must close without asking; the hook returns Cancel so that
    // any question would also block the close.
    w->askKeepFiles = [&] { return ++asked, QMessageBox::Cancel; };
    QVERIFY(w->close());
    QCOMPARE(asked, 0);
}

void TestWindow::listFollowsClicks() {
    TempFolder folder;
    auto w = makeWindow();
    // Wide enough for the three rows to be visible and clickable.
    w->resize(900, 400);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        writeFile(name, name);
        store(*w, folder.file(name));
    }
    QCOMPARE(w->dsMP3.rowCount(), 3);
    auto* list = w->IB_LookupList1;
    const QModelIndex second = w->dsMP3.index(1, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(second).center());
    QCOMPARE(w->dsMP3.currentRow(), 1);
    // The vertical header's decoration marks the current row only: row 1 has one, row 0 none.
    QVERIFY(!w->dsMP3.headerData(1, Qt::Vertical, Qt::DecorationRole).isNull());
    QVERIFY(w->dsMP3.headerData(0, Qt::Vertical, Qt::DecorationRole).isNull());
    // Ctrl-click only marks.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualRect(w->dsMP3.index(2, 0)).center());
    QCOMPARE(w->dsMP3.currentRow(), 1);
    QCOMPARE(list->selectionModel()->selectedRows().size(), 2);
    // A click on the title row does not sort or move anything.
    QTest::mouseClick(list->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    QCOMPARE(w->dsMP3.currentRow(), 1);
}

void TestWindow::typingInListBeeps() {
    TempFolder folder;
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->IB_LookupList1->setFocus();
    // A letter typed in the list is refused with one beep.
    QTest::keyClick(w->IB_LookupList1, Qt::Key_A);
    QCOMPARE(beeps, 1);
}

void TestWindow::scrollingToEndFetchesAll() {
    TempFolder folder;
    {
        auto w = makeWindow();
        openList(*w);
        waitIdle(*w);
        for (int i = 0; i < 1000; ++i) {
            // Each row is inserted through the window's query with id 1 and its number as the
            // title, then committed below so a fresh window sees all 1000.
            w->qmp3.insert();
            w->qmp3.setValue(w->qmp3.columnIndex(row::id), 1);
            w->qmp3.setValue(w->qmp3.columnIndex(row::title), QString::number(i));
            w->qmp3.post();
        }
        w->IB_Transaction.commit();
    }
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // Only what the screen needs comes first, once the view has laid itself out.
    QTRY_VERIFY(w->dsMP3.rowCount() > 0);
    waitIdle(*w);
    // Even after the first fetch ends, fewer than the 1000 rows are held.
    QVERIFY(w->dsMP3.rowCount() < 1000);
    QScrollBar* bar = w->IB_LookupList1->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    // Moving the scroll bar to its end asks for the remaining rows, which the worker then fetches.
    bar->setValue(bar->maximum());
    // The rest comes on the worker while the list answers.
    waitIdle(*w);
    QCOMPARE(w->dsMP3.rowCount(), 1000);
    QVERIFY(w->dsMP3.atEnd());
}

// The window's store and save wired to the database's: sizes and segment edges are the
// database suite's (blobRoundTrip), an empty file the null BLOB case's.
void TestWindow::storeAndSaveRoundTrip() {
    TempFolder folder;
    // Three bytes past 5 MiB, random with seed 7.
    const QByteArray bytes = randomBytes(5 * 1024 * 1024 + 3, 7);
    writeFile("in.wav", bytes);
    {
        auto w = makeWindow();
        openList(*w);
        store(*w, folder.file("in.wav"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QCOMPARE(w->dsMP3.rowCount(), 1);
        // The row holds a file, not a null BLOB.
        QVERIFY(w->dsMP3.rows().file(0));
        // The close commits, so the second window below reads the stored row from the database.
        clickClose(*w);
    }
    auto w = makeWindow();
    openList(*w);
    QCOMPARE(titles(*w), QStringList{"in.wav"});
    // saveCurrent returns the file name the save offered, here the stored title.
    QCOMPARE(saveCurrent(*w, folder.file("out.wav")), QStringLiteral("in.wav"));
    QVERIFY(errors.isEmpty());
    QCOMPARE(readFile(folder.file("out.wav")), bytes);
}

void TestWindow::storeSameFileTwice() {
    TempFolder folder;
    writeFile("a.mp3", "same");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("a.mp3"));
    store(*w, folder.file("a.mp3"));
    // Storing the same path twice gives two rows with the same title but distinct IDs.
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "a.mp3"}));
    QVERIFY(w->dsMP3.idAt(0) != w->dsMP3.idAt(1));
}

void TestWindow::storeLongAndMultiByteNames() {
    TempFolder folder;
    // 197 'x' plus ".wav" is 201 characters, one over the 200 the title keeps.
    const QString longName = QString(197, 'x') + ".wav"; // 201 characters
    // Mixes two-, three- and four-byte UTF-8 sequences, so the title's length and its byte count
    // differ.
    const QString song = QString::fromUtf8("Sigur R\xC3\xB3s \xE2\x99\xAA \xF0\x9F\x8E\xB5.mp3");
    writeFile(longName, "1");
    writeFile(song, "2");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file(longName));
    store(*w, folder.file(song));
    QVERIFY(errors.isEmpty());
    // The long name comes back cut to its first 200 characters and sorts after the song's title.
    QCOMPARE(titles(*w), (QStringList{song, longName.left(200)}));
}

void TestWindow::cancelOpenDialog() {
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    // An empty path stands for a cancelled open dialog.
    w->chooseFileToStore = [] { return QString(); };
    w->btn_TestIt->click();
    waitIdle(*w);
    QVERIFY(!w->isBusy());
    QVERIFY(w->btn_TestIt->isEnabled());
    // The Close caption is back, so the window left its busy state.
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QCOMPARE(w->qmp3.rowCount(), 0);
    QVERIFY(!w->IB_Transaction.hasChanges());
    QVERIFY(errors.isEmpty());
}

void TestWindow::badFilesStoreNothing_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("name");
    // The first four kinds all fail at open and give the same message, since each path is named
    // gone.wav.
    QTest::newRow("missing") << "missing"
                             << "Cannot open file gone.wav."
                             << "gone.wav";
    QTest::newRow("folder") << "folder"
                            << "Cannot open file gone.wav."
                            << "gone.wav";
    QTest::newRow("fifo") << "fifo"
                          << "Cannot open file gone.wav."
                          << "gone.wav";
    QTest::newRow("unreadable") << "unreadable"
                                << "Cannot open file gone.wav."
                                << "gone.wav";
    // 5 GiB; only "too large" is checked, as the message text is not given.
    QTest::newRow("too large") << "huge"
                               << ""
                               << "gone.wav";
    // The smallest size the engine fails on at page size 4096, after writing it all; a name's
    // "%" is no placeholder.
    QTest::newRow("engine limit, % in the name")
        << "engine limit"
        << "File big%1.wav is too large: a stored file holds at most 4169991922 bytes."
        << "big%1.wav";
}

void TestWindow::badFilesStoreNothing() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(QString, name);
    // Root can read any file, so this row reruns in a normal-user child with its data tag; the
    // parent then returns.
    if (kind == "unreadable" && ranAsNormalUser("badFilesStoreNothing:unreadable")) return;
    TempFolder folder;
    const QString path = folder.file(name);
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    // A named pipe with mode 0600 at the path.
    if (kind == "fifo") QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == "unreadable") {
        writeFile(path, "x");
        // No permission bits at all, so the normal user cannot open it.
        QFile::setPermissions(path, {});
    }
    if (kind == "huge" || kind == "engine limit") {
        // Sparse: larger than a BLOB holds, yet no disk space used.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A resize on a new file leaves it sparse; 5LL << 30 is 5,368,709,120 bytes for "huge".
        QVERIFY(file.resize(kind == "huge" ? 5LL << 30 : 4'178'400'021LL));
    }
    // A small file for the store after the failure.
    writeFile("good.mp3", "good");
    auto w = makeWindow();
    openList(*w);
    store(*w, path);
    QCOMPARE(errors.size(), 1);
    // Rows with an exact message compare it whole; the "huge" row only checks for "too large".
    if (!error.isEmpty())
        QCOMPARE(errors[0], error);
    else
        QVERIFY2(errors[0].contains("too large"), qPrintable(errors[0]));
    // After the failure the window is idle, no insert is open and the transaction holds no
    // changes.
    QVERIFY(!w->isBusy());
    QVERIFY(!w->qmp3.isInserting());
    QVERIFY(!w->IB_Transaction.hasChanges());
    // The next store works as if the failed one never happened.
    store(*w, folder.file("good.mp3"));
    QCOMPARE(errors.size(), 1);
    clickClose(*w);
    QCOMPARE(committedTitles(), QStringList{"good.mp3"});
}

void TestWindow::serverRefusalLeavesNothingPending() {
    TempFolder folder;
    {
        auto w = makeWindow();
        openList(*w);
        // A check constraint makes the server refuse any row titled bad.mp3; the next statement
        // commits it so later windows see it.
        w->IB_Transaction.executeImmediate(
            "ALTER TABLE TEST ADD CONSTRAINT NOT_BAD CHECK (MP3TITLE <> 'bad.mp3')");
        w->IB_Transaction.executeImmediate("COMMIT");
    }
    // 200000 random bytes for the refused file.
    writeFile("bad.mp3", randomBytes(200000));
    writeFile("good.mp3", "good");
    {
        auto w = makeWindow();
        openList(*w);
        store(*w, folder.file("bad.mp3"));
        QCOMPARE(errors.size(), 1);
        // The refusal comes from the server as an engine error.
        QVERIFY2(errors[0].startsWith("ISC ERROR CODE:"), qPrintable(errors[0]));
        // The refused insert is not left open, so the next store can begin one.
        QVERIFY(!w->qmp3.isInserting());
        store(*w, folder.file("good.mp3"));
        QCOMPARE(errors.size(), 1);
        // Close commits only good.mp3 and adds no error, and the window closes.
        clickClose(*w);
        QCOMPARE(errors.size(), 1);
        QVERIFY(!w->isVisible());
    }
    QCOMPARE(committedTitles(), QStringList{"good.mp3"});
}

void TestWindow::cancelDuringLargeStore() {
    TempFolder folder;
    // 64 MiB, so the store is still running when the queued click arrives.
    writeFile("big.wav", randomBytes(64 << 20));
    writeFile("small.mp3", "small");
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    store(*w, folder.file("small.mp3"));
    // Clicked at the first moment the store lets events run.
    w->chooseFileToStore = [&] {
        // A zero-timeout single shot runs at the first event-loop pass, which is the first moment
        // the store lets events run.
        QTimer::singleShot(0, w->btn_Cancel, &QPushButton::click);
        return folder.file("big.wav");
    };
    w->btn_TestIt->click();
    waitIdle(*w);
    QVERIFY(errors.isEmpty());
    QVERIFY(!w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QVERIFY(w->btn_TestIt->isEnabled());
    QVERIFY(!w->qmp3.isInserting());
    // Only small.mp3 is listed: the cancelled big.wav left no row.
    QCOMPARE(titles(*w), QStringList{"small.mp3"});
    // The second click of a double click does not commit and quit; a later click does.
    clickClose(*w);
    QVERIFY(w->isVisible());
    // Past the double-click interval plus 50 ms, the next click on Close commits and closes.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    clickClose(*w);
    QVERIFY(!w->isVisible());
    QCOMPARE(committedTitles(), QStringList{"small.mp3"});
}

// A filter typed while a store is held half way shows its matches, the window's own stored file
// not committed yet among them, before the store ends; the store then ends as usual.
void TestWindow::filterAnswersDuringStore() {
    TempFolder folder;
    writeFile("first.mp3", randomBytes(100000));
    writeFile("other.mp3", "other");
    // Four transfer steps long, so the store has later segments to do after the first one.
    writeFile("second.wav", randomBytes(4 * db::transferStep, 2));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("first.mp3"));
    store(*w, folder.file("other.mp3"));
    QCOMPARE(titles(*w), (QStringList{"first.mp3", "other.mp3"}));
    // No delay, so the filter applies as soon as the text changes.
    w->filterDelayMs = 0;
    // Held after its first segment until the filter has shown, or a bound passes.
    StoreHold hold;
    w->chooseFileToStore = [&] { return folder.file("second.wav"); };
    w->btn_TestIt->click();
    hold.waitHeld();
    // Upper-case "FIRST" matches first.mp3, so the filter ignores case.
    w->edFilter->setText("FIRST");
    const auto shown = [&] {
        return w->dsMP3.rowCount() == 1 && w->dsMP3.rows().title(0) == "first.mp3";
    };
    // Events run until the filter has shown only first.mp3, or the store has ended.
    while (!shown() && w->isBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Read before the release: true means the filtered list appeared while the store was still
    // busy.
    const bool storing = w->isBusy();
    hold.release();
    waitIdle(*w);
    QVERIFY(storing);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    // The filter stays applied after the store, so second.wav is hidden.
    QCOMPARE(titles(*w), QStringList{"first.mp3"});
    w->edFilter->clear();
    waitIdle(*w);
    // Cleared, the list shows second.wav committed or not, alongside the earlier rows.
    QCOMPARE(titles(*w), (QStringList{"first.mp3", "other.mp3", "second.wav"}));
}

void TestWindow::progressShownWhileStoring() {
    TempFolder folder;
    const QByteArray bytes = randomBytes(8 << 20);
    writeFile("big.wav", bytes);
    auto w = makeWindow();
    openList(*w);
    // No delay before the progress bar appears.
    w->progressDelayMs = 0;
    int shown = 0, lastValue = -1;
    bool grew = true;
    QTimer watch;
    // A zero-interval timer samples on each event-loop pass; grew stays true only if no sample is
    // below the previous one.
    connect(&watch, &QTimer::timeout, [&] {
        if (!w->pbProgress->isVisible()) return;
        ++shown;
        grew = grew && w->pbProgress->value() >= lastValue;
        lastValue = w->pbProgress->value();
    });
    watch.start(0);
    w->show();
    store(*w, folder.file("big.wav"));
    QVERIFY(shown > 0);
    QVERIFY(grew);
    // The last sample is inside the bar's range.
    QVERIFY(lastValue > 0 && lastValue <= w->pbProgress->maximum());
    QVERIFY(w->pbProgress->isHidden());
    // And the save of the same bytes.
    shown = 0;
    lastValue = -1;
    // The save offers the stored title and writes back the same 8 MiB.
    QCOMPARE(saveCurrent(*w, folder.file("out.wav")), QStringLiteral("big.wav"));
    QVERIFY(errors.isEmpty());
    QCOMPARE(readFile(folder.file("out.wav")), bytes);
    QVERIFY(w->pbProgress->isHidden());
}

// The window manager's close during a save is refused with the beep; the save completes.
void TestWindow::closeDuringSaveRefused() {
    TempFolder folder;
    writeFile("big.wav", randomBytes(32 << 20));
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    store(*w, folder.file("big.wav"));
    // Set after the store, so only the save shows the bar at once.
    w->progressDelayMs = 0;
    bool refused = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        if (w->pbProgress->isHidden()) return;
        watch.stop();
        // The close is tried once, at the first sample that sees the bar; the timer stops so it is
        // not tried again.
        refused = !w->close();
    });
    watch.start(0);
    saveCurrent(*w, folder.file("out.wav"));
    QVERIFY(refused);
    QCOMPARE(beeps, 1);
    QVERIFY(w->isVisible());
    QVERIFY(errors.isEmpty());
    // The refused close did not disturb the save: the output equals the stored file.
    QVERIFY(readFile("out.wav") == readFile("big.wav"));
}

void TestWindow::busyRefusesClose() {
    TempFolder folder;
    writeFile("a.mp3", "abc");
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    bool refused = false, busy = false, testItEnabled = true;
    QString caption;
    QWidget* focus = nullptr;
    // The hook runs after the click has made the window busy and before the store starts, so these
    // reads capture the busy state.
    w->chooseFileToStore = [&] {
        busy = w->isBusy();
        caption = w->btn_Cancel->text();
        testItEnabled = w->btn_TestIt->isEnabled();
        focus = QApplication::focusWidget();
        // A close while busy is refused and beeps.
        refused = !w->close();
        return folder.file("a.mp3");
    };
    w->btn_TestIt->click();
    waitIdle(*w);
    QVERIFY(busy);
    QCOMPARE(caption, QStringLiteral("Cancel"));
    QVERIFY(!testItEnabled);
    // While busy, focus is on the Cancel button.
    QCOMPARE(focus, w->btn_Cancel);
    QVERIFY(refused);
    QCOMPARE(beeps, 1);
    QVERIFY(w->isVisible());
    QCOMPARE(titles(*w), QStringList{"a.mp3"});
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    // Caption and focus stay on the Close button once the store has ended.
    QCOMPARE(QApplication::focusWidget(), w->btn_Cancel);
}

void TestWindow::enterStartsStore() {
    TempFolder folder;
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    int asked = 0;
    // Returns an empty path, so only the count of calls matters.
    w->chooseFileToStore = [&] { return ++asked, QString(); };
    w->IB_LookupList1->setFocus();
    // Return in the list starts a store through the default button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(asked, 1);
    // With a button focused, Enter clicks that button instead.
    w->bbSave->setFocus();
    int saves = 0;
    w->chooseFileToSave = [&](const QString&) { return ++saves, QString(); };
    // With bbSave focused, Return clicks it and asks for a save path; the store hook is not called
    // again.
    QTest::keyClick(w->bbSave, Qt::Key_Return);
    QCOMPARE(saves, 1);
    QCOMPARE(asked, 1);
}

void TestWindow::saveClickedRow() {
    TempFolder folder;
    auto w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        // Each file is its name repeated 1000 times, so the saved bytes show which row was saved.
        writeFile(name, QByteArray(name).repeated(1000));
        store(*w, folder.file(name));
    }
    // Rows 2, 0, 1 in turn, so every click moves the current row.
    for (int r : {2, 0, 1}) {
        auto* list = w->IB_LookupList1;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(w->dsMP3.index(r, 0)).center());
        const QString title = w->dsMP3.index(r, 0).data().toString();
        QCOMPARE(saveCurrent(*w, folder.file("out")), title);
        QCOMPARE(readFile(folder.file("out")), QByteArray(title.toLatin1()).repeated(1000));
        QCOMPARE(w->dsMP3.currentRow(), r); // the save changes nothing
    }
}

void TestWindow::saveEmptyListAndNullBlob() {
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    // With no rows, the save offers no name and writes an empty file.
    QCOMPARE(saveCurrent(*w, folder.file("empty list")), QString());
    QVERIFY(QFileInfo(folder.file("empty list")).isFile());
    QCOMPARE(QFileInfo(folder.file("empty list")).size(), 0);
    // An empty file is stored as a null BLOB.
    writeFile("empty.wav", {});
    store(*w, folder.file("empty.wav"));
    writeFile(folder.file("out"), "old content");
    QCOMPARE(saveCurrent(*w, folder.file("out")), QStringLiteral("empty.wav"));
    // The null BLOB saves as an empty file, truncating the earlier content.
    QCOMPARE(QFileInfo(folder.file("out")).size(), 0);
    QVERIFY(errors.isEmpty());
}

void TestWindow::saveReplacesAndSuggestsOnlyAName() {
    TempFolder folder;
    writeFile("new.mp3", "new bytes");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("new.mp3"));
    // The old content is longer than the new, so a save that did not truncate would leave trailing
    // bytes.
    writeFile("target", "old bytes that are longer");
    QCOMPARE(saveCurrent(*w, folder.file("target")), QStringLiteral("new.mp3"));
    QCOMPARE(readFile("target"), QByteArray("new bytes"));
    // A title that looks like a path suggests only its last component.
    const int title = w->qmp3.columnIndex(row::title);
    for (const auto& [stored, suggested] : std::initializer_list<std::pair<QString, QString>>{
             {"../../etc/passwd", "passwd"}, {"/tmp/x/..", ""}, {"a/b/", ""}}) {
        w->qmp3.insert();
        // The row is posted with id 1, as in scrollingToEndFetchesAll.
        w->qmp3.setValue(w->qmp3.columnIndex(row::id), 1);
        w->qmp3.setValue(title, stored);
        w->qmp3.post();
        // Re-read so the posted row is in the list before it is made current.
        w->refreshList();
        w->dsMP3.setCurrentRow(rowTitled(*w, stored));
        // With no path given, only the suggestion the save returns is checked.
        QCOMPARE(saveCurrent(*w, QString()), suggested);
    }
}

void TestWindow::saveCannotCreate_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder missing") << "missing";
    QTest::newRow("folder read-only") << "readonly";
    QTest::newRow("target is a folder") << "folder";
}

void TestWindow::saveCannotCreate() {
    QFETCH(QString, kind);
    // Root writes into a read-only folder, so this row reruns as the normal user with its data
    // tag.
    if (kind == "readonly" && ranAsNormalUser("saveCannotCreate:folder read-only")) return;
    TempFolder folder;
    writeFile("a.mp3", "abc");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("a.mp3"));
    // Default target: a file inside a folder that does not exist.
    QString target = folder.file("no such folder/out.mp3");
    if (kind == "readonly") {
        QVERIFY(QDir().mkdir(folder.file("ro")));
        target = folder.file("ro/out.mp3");
        writeFile(target, "old");
        // Owner read and execute only: the existing file can be seen but nothing can be created in
        // the folder.
        QFile::setPermissions(folder.file("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    if (kind == "folder") {
        target = folder.file("dir");
        QVERIFY(QDir().mkdir(target));
    }
    saveCurrent(*w, target);
    QCOMPARE(errors.size(), 1);
    // A failure may be reported at creation or at writing, depending on the kind.
    QVERIFY2(errors[0].startsWith("Cannot create file " + target) ||
                 errors[0].startsWith("Cannot write file " + target),
             qPrintable(errors[0]));
    if (kind == "readonly") {
        QCOMPARE(readFile(target), QByteArray("old"));
        // The old file kept its content and nothing else was left in the folder.
        QCOMPARE(QDir(folder.file("ro")).entryList(QDir::Files), QStringList{"out.mp3"});
        // Write permission is given back to the folder.
        QFile::setPermissions(folder.file("ro"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
    }
}

// The child below saves 3 MiB under a 1 MiB file-size limit onto an existing file.
void TestWindow::saveFailingMidwayKeepsOldFile_data() {
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("reason");
    // Each reason is the system's error text for the write that fails: EFBIG under the file-size
    // limit, ENOSPC on the full file system.
    QTest::newRow("file size limit") << "fsize"
                                     << "File too large";
    QTest::newRow("full disk") << "disk"
                               << "No space left on device";
}

// The child saves 3 MiB over an existing file where only about 1 MiB fits, and checks that the
// old file is intact and no temporary is left (a full disk is a small file system of the
// child's own, which only the child sees).
void TestWindow::saveFailingMidwayKeepsOldFile() {
    QFETCH(QString, limit);
    QFETCH(QString, reason);
    TempFolder folder;
    // The target folder; for the disk row it becomes the mount point of the child's 1 MiB tmpfs.
    QVERIFY(QDir().mkdir("out"));
    QString program = QCoreApplication::applicationFilePath();
    QStringList args{"saveFailingMidwayChild"};
    if (limit == "disk") {
        if (QStandardPaths::findExecutable("unshare").isEmpty()) QSKIP("unshare is missing");
        // A mount namespace of its own (as a mapped root when not root) with a 1 MiB tmpfs.
        // Some containers and chroots allow none: then there is no full disk to try.
        const QString unshareMode = geteuid() == 0 ? "-m" : "-rm";
        // A throwaway try at the same mount, so a place that forbids it skips the case instead of
        // failing it.
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.setWorkingDirectory(folder.path());
        probe.start("unshare", {unshareMode, "sh", "-c", "mount -t tmpfs -o size=1m tmpfs out"});
        QVERIFY(probe.waitForFinished(60000));
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP(qPrintable("no mount namespace can be made here: " +
                             QString::fromLocal8Bit(probe.readAll()).trimmed()));
        // sh mounts the tmpfs on out, then exec "$0" "$@" replaces it with program as $0 and
        // "saveFailingMidwayChild" as $@, so the child runs with the mount in place.
        args = QStringList{unshareMode, "sh", "-c",
                           "mount -t tmpfs -o size=1m tmpfs out && exec \"$0\" \"$@\"", program} +
               args;
        program = "unshare";
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child case reads the folder here; without it the child skips.
    env.insert("BLOBINSERTS_CHILD_FOLDER", folder.path());
    quietChildLeakCheck(env);
    // Tells the child whether to set the file-size limit itself.
    env.insert("BLOBINSERTS_LIMIT", limit);
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(folder.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, args);
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitCode() == 0, output.constData());
    // The child prints its one error after "@@error"; the parent checks it names out/target and
    // gives the expected reason.
    QVERIFY2(output.contains("@@error Cannot write file " + folder.file("out/target").toUtf8() +
                             ": " + reason.toUtf8() + "."),
             output.constData());
}

void TestWindow::saveFailingMidwayChild() {
    const QString folder = qEnvironmentVariable("BLOBINSERTS_CHILD_FOLDER");
    if (folder.isEmpty()) QSKIP("run by saveFailingMidwayKeepsOldFile");
    QDir::setCurrent(folder);
    // 3 MiB, three times what either limit lets the save write.
    writeFile("in.wav", randomBytes(3 << 20));
    writeFile("out/target", "the old file");
    auto w = makeWindow();
    openList(*w);
    // Stored before any limit, so the database's own writes are not cut short.
    store(*w, QDir(folder).filePath("in.wav"));
    QVERIFY(errors.isEmpty());
    if (qEnvironmentVariable("BLOBINSERTS_LIMIT") == "fsize") {
        // Ignoring SIGXFSZ turns a write beyond the limit into an EFBIG error instead of ending
        // the process.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits both at 1 MiB (1 << 20 bytes).
        const rlimit limit{1 << 20, 1 << 20};
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    saveCurrent(*w, QDir(folder).filePath("out/target"));
    QCOMPARE(errors.size(), 1);
    // Printed to stdout for the parent, which reads the merged output.
    printf("@@error %s\n", qPrintable(errors[0]));
    QCOMPARE(readFile("out/target"), QByteArray("the old file"));
    // Hidden files are listed too, so a leftover temporary would show up here.
    QCOMPARE(QDir("out").entryList(QDir::Files | QDir::Hidden), QStringList{"target"});
    QVERIFY(!w->isBusy());
}

// "Cancel" during a save stops it: the old file stays as it was, no temporary is left.
void TestWindow::cancelDuringSave() {
    TempFolder folder;
    // 48 MiB so the save is still running when the watch fires.
    writeFile("big.wav", randomBytes(48 << 20));
    writeFile("out.wav", "the old file");
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("big.wav"));
    QVERIFY(errors.isEmpty());
    w->progressDelayMs = 0;
    QString caption;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        // Acts at the first sample where the bar is visible, that is, once the save is running;
        // the timer stops so it acts only once.
        if (w->pbProgress->isHidden()) return;
        watch.stop();
        caption = w->btn_Cancel->text();
        w->btn_Cancel->click();
        // The second click of a double click does not commit and quit.
        w->btn_Cancel->click();
    });
    watch.start(0);
    saveCurrent(*w, folder.file("out.wav"));
    QCOMPARE(caption, QStringLiteral("Cancel"));
    QVERIFY(errors.isEmpty());
    QCOMPARE(readFile("out.wav"), QByteArray("the old file"));
    // The pattern catches any file named after out.wav, so a temporary next to it would be found.
    QCOMPARE(QDir().entryList({"out.wav*"}, QDir::Files | QDir::Hidden), QStringList{"out.wav"});
    QVERIFY(!w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    // The store before the save is still uncommitted and the window still open.
    QVERIFY(w->IB_Transaction.hasChanges()); // neither committed nor closed
}

void TestWindow::databaseFileRefused_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("path");
    // Every row names the same file, test.gdb: directly, through "sub/..", through a symbolic link
    // and through a hard link.
    QTest::newRow("save, its name") << "save"
                                    << "test.gdb";
    QTest::newRow("save, another path") << "save"
                                        << "sub/../test.gdb";
    QTest::newRow("save, a symbolic link") << "save"
                                           << "link.gdb";
    QTest::newRow("save, a hard link") << "save"
                                       << "hard.gdb";
    QTest::newRow("store, its name") << "store"
                                     << "test.gdb";
    QTest::newRow("store, a hard link") << "store"
                                        << "hard.gdb";
}

// The open database is neither saved over nor stored into itself, whatever path names it.
void TestWindow::databaseFileRefused() {
    QFETCH(QString, action);
    QFETCH(QString, path);
    TempFolder folder;
    writeFile("a.mp3", randomBytes(5000, 1));
    writeFile("b.mp3", randomBytes(6000, 2));
    QVERIFY(QDir().mkdir("sub"));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("a.mp3"));
    // Committed and reopened, so a.mp3 is already in the database before the refused action.
    w->IB_Transaction.commit();
    openList(*w);
    QVERIFY(QFile::link("test.gdb", "link.gdb"));
    // POSIX link() makes a second name for the same file.
    QCOMPARE(::link("test.gdb", "hard.gdb"), 0);
    // The database's size before the refused action.
    const qint64 size = QFileInfo("test.gdb").size();
    const QString full = folder.file(path);
    if (action == "save")
        saveRow(*w, 0, full);
    else
        store(*w, full);
    QCOMPARE(errors.size(), 1);
    // A refused save names the full target path; a refused store names only the file name of the
    // given path.
    const QString expected =
        action == "save"
            ? "Cannot save over " + full + ": it is the database that holds the stored files."
            : "Cannot store " + QFileInfo(path).fileName() +
                  ": it is the database that holds the stored files.";
    QCOMPARE(errors[0], expected);
    // Not truncated or overwritten: the file is at least as large as before.
    QVERIFY(QFileInfo("test.gdb").size() >= size);
    QVERIFY(!w->isBusy());
    // The database goes on working, and keeps what it held.
    store(*w, folder.file("b.mp3"));
    clickClose(*w);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(committedTitles(), (QStringList{"a.mp3", "b.mp3"}));
}

// The embedded engine's default lock folder is root's; a normal user must still get a database.
void TestWindow::firstStartAsNormalUser() {
    // Only root can start the process as a normal user.
    if (!normaluser::mustSwitch()) QSKIP("needs root to switch to a normal user");
    if (const QString why = normaluser::whyUnavailable(); !why.isEmpty()) QSKIP(qPrintable(why));
    TempFolder folder;
    QVERIFY(QDir().mkdir("home"));
    // Both the folder and the home inside it are handed to the normal user, so the child can
    // create test.gdb and write its home.
    QVERIFY(normaluser::give({folder.path(), folder.file("home")}));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BLOBINSERTS_CHILD_FOLDER", folder.path());
    quietChildLeakCheck(env);
    normaluser::start(child, QCoreApplication::applicationFilePath(),
                      {"firstStartAsNormalUserChild"}, env, folder.file("home"));
    QVERIFY(child.waitForFinished(120000));
    // Both streams are read, so the child's failure report reaches this message.
    QVERIFY2(child.exitCode() == 0,
             (child.readAllStandardOutput() + child.readAllStandardError()).constData());
    // The database the child created is visible to the parent in the shared folder.
    QVERIFY(QFile::exists(folder.file("test.gdb")));
}

void TestWindow::firstStartAsNormalUserChild() {
    const QString folder = qEnvironmentVariable("BLOBINSERTS_CHILD_FOLDER");
    if (folder.isEmpty()) QSKIP("run by firstStartAsNormalUser");
    QDir::setCurrent(folder);
    // The child expects FIREBIRD_LOCK to be set in its environment when it starts.
    QVERIFY(!qEnvironmentVariable("FIREBIRD_LOCK").isEmpty());
    writeFile("a.mp3", "abc");
    auto w = makeWindow();
    openList(*w);
    store(*w, QDir(folder).filePath("a.mp3"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    clickClose(*w);
    // A fresh window in the child reads the commit back.
    QCOMPARE(committedTitles(), QStringList{"a.mp3"});
}

// QTEST_MAIN runs every slot, or only those named on the command line, which is how the child
// processes pick one case.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
