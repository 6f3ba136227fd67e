/*
 * Tests the main window's collection work: storing dropped files and folders, reporting failures,
 * cancelling, refusing drops while busy, deleting, renaming, the keep question on close and the
 * size tooltip. The test class is also a CaughtFeedback, so error boxes and beeps land in its
 * errors and beeps members, which init() clears before each case. Most cases build a TempFolder,
 * make a window, open its list, drive it, wait until it is idle and compare titles in ID order.
 * Work persists to a later window only after clickClose(); close() with askKeepFiles answering No
 * leaves the next window seeing the earlier rows.
 */
#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/NormalUser.h"
#include "ui/Feedback.h"

#include <QApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <sys/stat.h>

namespace row = db::storedfile;

namespace {

// The object is created with new and returned, so the caller owns it; dropRefusedWhileBusy holds
// it in a unique_ptr for that reason.
QMimeData* urlsOf(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

// Titles in the order the rows were stored (their IDs), not sorted.
QStringList titlesInIdOrder(TfrmSonacrate& w) {
    fetchAllRows(w);
    QMap<qint64, QString> byId;
    for (int r = 0; r < w.dsMP3.rowCount(); ++r)
        byId.insert(w.dsMP3.idAt(r), w.dsMP3.rows().title(r));
    return byId.values();
}

// QVERIFY failing inside this void helper returns only from the helper, and the calling test goes
// on. mkpath also makes missing parents, so "in/a-sub/deeper" creates "in" and "in/a-sub" too.
void makeFolder(const QString& path) {
    QVERIFY(QDir().mkpath(path));
}

} // namespace

// Inheriting CaughtFeedback gives each case the errors list and beeps count that the checks read.
class TestCollection : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    // init runs before every case and every data row, so feedback from one row cannot leak into
    // the next.
    void init() {
        errors.clear();
        beeps = 0;
    }

    void dropStoresFilesAndFoldersInOrder();
    void dropGoesOnPastBadFiles();
    void manyFailuresFitTheScreen();
    void unlistableFolderIsReported();
    void cancelDuringDrop();
    void dropRefusedWhileBusy();
    void deleteAsksAndKeepsARow_data();
    void deleteAsksAndKeepsARow();
    void deletionCommittedOrAsked();
    void renameAsksForATitle_data();
    void renameAsksForATitle();
    void renameCommittedOrAsked();
    void sizeTooltip_data();
    void sizeTooltip();
};

// A folder's files and its subfolders' in name order; a link to a file counts, a link to a
// folder (here one that would loop) and anything but a regular file do not.
void TestCollection::dropStoresFilesAndFoldersInOrder() {
    TempFolder folder;
    makeFolder("in/b-sub");
    makeFolder("in/a-sub/deeper");
    writeFile("in/c.wav", "c");
    writeFile("in/a.mp3", "a");
    writeFile("in/b-sub/x.wav", "x");
    writeFile("in/a-sub/deeper/z.mp3", "z");
    writeFile("in/a-sub/y.mp3", "y");
    writeFile("loose.mp3", "loose");
    // A link to a regular file, expected to be stored under its own name.
    QVERIFY(QFile::link(folder.file("loose.mp3"), folder.file("in/link.mp3")));
    // A link back to "in" from inside it; following it would walk the tree forever, so it must be
    // skipped.
    QVERIFY(QFile::link(folder.file("in"), folder.file("in/a-sub/loop")));
    // A named pipe is not a regular file and must be skipped without an error.
    QCOMPARE(mkfifo(QFile::encodeName(folder.file("in/pipe")).constData(), 0600), 0);
    auto w = makeWindow();
    openList(*w);
    QSignalSpy resets(&w->dsMP3, &QAbstractItemModel::modelReset);
    w->storeDropped({folder.file("loose.mp3"), folder.file("in")});
    // storeDropped returns while the work still runs: the window is busy and the button offers
    // Cancel until waitIdle.
    QVERIFY(w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Cancel"));
    waitIdle(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(resets.size(), 1); // one refresh at the end
    // Expected order traced: loose.mp3 was dropped first, then "in" in name order. "a-sub" sorts
    // before "a.mp3" because '-' sorts before '.', and inside it "deeper" comes before "y.mp3",
    // giving z, y, then a.mp3, b-sub's x.wav, c.wav and link.mp3.
    QCOMPARE(titlesInIdOrder(*w),
             (QStringList{"loose.mp3", "z.mp3", "y.mp3", "a.mp3", "x.wav", "c.wav", "link.mp3"}));
    // The rows are still uncommitted; clickClose keeps them, so a fresh window sees all seven.
    QVERIFY(w->IB_Transaction.hasChanges());
    clickClose(*w);
    auto again = makeWindow();
    openList(*again);
    QCOMPARE(titlesInIdOrder(*again).size(), 7);
    // Row 0 is loose.mp3, whose five bytes are checked against what was stored.
    QCOMPARE(storedBytes(*again, 0).size(), qint64(QByteArray("loose").size()));
}

void TestCollection::dropGoesOnPastBadFiles() {
    TempFolder folder;
    writeFile("good1.mp3", "1");
    writeFile("good2.mp3", "2");
    QCOMPARE(mkfifo(QFile::encodeName(folder.file("pipe.wav")).constData(), 0600), 0);
    {
        QFile huge(folder.file("huge.wav"));
        // 5LL << 30 is 5,368,709,120 bytes; resize makes a sparse file, so the size costs no disk
        // space.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(5LL << 30)); // sparse
    }
    auto w = makeWindow();
    openList(*w);
    w->storeDropped({folder.file("good1.mp3"), folder.file("gone.wav"), folder.file("pipe.wav"),
                     folder.file("huge.wav"), folder.file("good2.mp3")});
    waitIdle(*w);
    // All failures come in one box: gone.wav, pipe.wav and huge.wav make three of the five, in the
    // order dropped.
    QCOMPARE(errors.size(), 1);
    const QStringList lines = errors[0].split('\n');
    QCOMPARE(lines.value(0), QStringLiteral("3 of 5 files were not stored:"));
    // Each line names its file and says why.
    QCOMPARE(lines.value(1), QStringLiteral("gone.wav: no such file"));
    QCOMPARE(lines.value(2), QStringLiteral("pipe.wav: not a regular file"));
    // Only the start is compared, since the rest of the too-large line is not fixed here.
    QVERIFY2(lines.value(3).startsWith("huge.wav: too large"), qPrintable(lines.value(3)));
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"good1.mp3", "good2.mp3"}));
    // The failures must not leave an insert open.
    QVERIFY(!w->qmp3.isInserting());
}

// A subfolder the user may not read loses nothing silently: its line is in the box, the rest
// is stored.
void TestCollection::unlistableFolderIsReported() {
    // When this returns true, the case body does not run in this process.
    if (normaluser::ranCaseInChild()) return;
    TempFolder folder;
    LockedTree tree;
    auto w = makeWindow();
    openList(*w);
    w->storeDropped({folder.file("in")});
    waitIdle(*w);
    // The unreadable folder counts as one of the three in the summary, next to a.mp3 and z.mp3,
    // which are stored.
    QCOMPARE(errors, QStringList{"1 of 3 files were not stored:\n"
                                 "locked: cannot list the folder: permission denied"});
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"a.mp3", "z.mp3"}));
}

// However many files failed, the box fits a 1280 x 1024 screen: one summary line, the lines
// scrollable in its details.
void TestCollection::manyFailuresFitTheScreen() {
    QStringList lines;
    for (int i = 0; i < 3000; ++i)
        lines << QStringLiteral("missing-%1.mp3: no such file").arg(i);
    auto box =
        ui::makeErrorBox(QStringLiteral("3000 of 3000 files were not stored:"), lines.join('\n'));
    box->show();
    QApplication::processEvents();
    QVERIFY2(box->height() <= 1024 && box->width() <= 1280,
             qPrintable(QStringLiteral("%1 x %2").arg(box->width()).arg(box->height())));
    QVERIFY(box->button(QMessageBox::Ok)->isVisible());
    // 3000 lines joined by '\n' hold 2999 newlines, so every line reached the details.
    QCOMPARE(box->detailedText().count('\n'), 2999);
}

// Files finished before "Cancel" stay stored; the one under way leaves nothing.
void TestCollection::cancelDuringDrop() {
    TempFolder folder;
    makeFolder("in");
    writeFile("in/1.mp3", "one");
    writeFile("in/2.mp3", "two");
    // 48 << 20 is 48 MiB, large enough that 3.wav is still in progress when the timer sees its
    // name.
    writeFile("in/3.wav", randomBytes(48 << 20));
    writeFile("in/4.mp3", "four");
    auto w = makeWindow();
    openList(*w);
    // With no delay the progress bar shows at once, so the watcher can catch 3.wav.
    w->progressDelayMs = 0;
    QString shownName;
    QTimer watch;
    // The watcher stops itself before clicking, so Cancel is clicked once, while 3.wav is the file
    // shown.
    connect(&watch, &QTimer::timeout, [&] {
        if (w->pbProgress->isHidden() || !w->pbProgress->format().startsWith("3.wav")) return;
        watch.stop();
        shownName = w->pbProgress->format();
        w->btn_Cancel->click();
    });
    watch.start(1);
    w->storeDropped({folder.file("in")});
    waitIdle(*w);
    QVERIFY(errors.isEmpty());
    QCOMPARE(shownName, QStringLiteral("3.wav  %p%"));
    // 1.mp3 and 2.mp3 finished before Cancel; 3.wav leaves nothing and 4.mp3 is never reached.
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"1.mp3", "2.mp3"}));
    QVERIFY(!w->qmp3.isInserting());
    // After the run the button reads Close again and the bar's format drops the file name.
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QCOMPARE(w->pbProgress->format(), QStringLiteral("%p%"));
}

// The real drag and drop events: accepted when idle, refused while a run is busy.
void TestCollection::dropRefusedWhileBusy() {
    TempFolder folder;
    // 32 << 20 is 32 MiB, keeping the store busy while the drop is attempted.
    writeFile("big.wav", randomBytes(32 << 20));
    writeFile("a.mp3", "a");
    auto w = makeWindow();
    openList(*w);
    const std::unique_ptr<QMimeData> data(urlsOf({folder.file("a.mp3")}));
    // Sends the enter event first and the drop only if the enter was accepted, as a real drag
    // does.
    auto tryDrop = [&] {
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(w.get(), &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(w.get(), &drop);
        return drop.isAccepted();
    };
    bool refused = false;
    // The drop is scheduled for the next event-loop pass, after this hook returns, so it arrives
    // while big.wav is being stored.
    w->chooseFileToStore = [&] {
        QTimer::singleShot(0, [&] { refused = !tryDrop(); });
        return folder.file("big.wav");
    };
    w->btn_TestIt->click();
    waitIdle(*w);
    QVERIFY(refused);
    // The refused drop added nothing: only big.wav is stored.
    QCOMPARE(titlesInIdOrder(*w), QStringList{"big.wav"});
    // Text or a web address is no file to store.
    const std::unique_ptr<QMimeData> text(new QMimeData);
    text->setText("a.mp3");
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, text.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(w.get(), &enter);
    // Plain text carries no file URLs, so the enter is refused.
    QVERIFY(!enter.isAccepted());
    // Once idle, the same file drop is accepted and stores a.mp3 after big.wav.
    QVERIFY(tryDrop());
    waitIdle(*w);
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"big.wav", "a.mp3"}));
    QVERIFY(errors.isEmpty());
}

// Each row gives the marked rows, the current row, the answer to the question, the titles left and
// the title current afterwards.
void TestCollection::deleteAsksAndKeepsARow_data() {
    QTest::addColumn<QList<int>>("marked");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("currentAfter");
    const QStringList all{"a", "b", "c", "d", "e"};
    QTest::newRow("current row, none marked")
        << QList<int>{} << 2 << int(QMessageBox::Yes) << QStringList{"a", "b", "d", "e"} << "d";
    QTest::newRow("marked rows, current kept")
        << QList<int>{0, 1, 4} << 3 << int(QMessageBox::Yes) << QStringList{"c", "d"} << "d";
    QTest::newRow("the last rows")
        << QList<int>{3, 4} << 4 << int(QMessageBox::Yes) << QStringList{"a", "b", "c"} << "c";
    QTest::newRow("No keeps all") << QList<int>{0, 1} << 2 << int(QMessageBox::No) << all << "c";
}

void TestCollection::deleteAsksAndKeepsARow() {
    QFETCH(QList<int>, marked);
    QFETCH(int, current);
    QFETCH(int, answer);
    QFETCH(QStringList, left);
    QFETCH(QString, currentAfter);
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        writeFile(name, name);
        store(*w, folder.file(name));
    }
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"a", "b", "c", "d", "e"}));
    // -1 shows the question was never asked.
    int asked = -1;
    w->askDelete = [&](int count) {
        asked = count;
        return QMessageBox::StandardButton(answer);
    };
    w->dsMP3.setCurrentRow(current);
    for (int r : marked)
        w->IB_LookupList1->selectionModel()->select(
            w->dsMP3.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w->IB_LookupList1->setFocus();
    QTest::keyClick(w->IB_LookupList1, Qt::Key_Delete);
    // The count asked about is the marked rows, or one for the current row when none are marked.
    QCOMPARE(asked, marked.isEmpty() ? 1 : int(marked.size()));
    // Checked before waiting, so an error raised by the key press itself is caught.
    QVERIFY(errors.isEmpty());
    waitIdle(*w);
    QCOMPARE(titlesInIdOrder(*w), left);
    QCOMPARE(w->dsMP3.titleOf(w->dsMP3.currentId().value_or(0)), currentAfter);
}

// Deletions are kept by "Close"; any other close asks, naming what changed.
void TestCollection::deletionCommittedOrAsked() {
    // Three windows in turn: the first commits two rows, the second deletes one and answers No,
    // and the third deletes one and uses "Close".
    TempFolder folder;
    writeFile("a.mp3", "a");
    writeFile("b.mp3", "b");
    {
        auto w = makeWindow();
        openList(*w);
        store(*w, folder.file("a.mp3"));
        store(*w, folder.file("b.mp3"));
        clickClose(*w);
    }
    {
        auto w = makeWindow();
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
        QCOMPARE(titlesInIdOrder(*w).size(), 2);
        w->deleteChosen();
        waitIdle(*w);
        QCOMPARE(titlesInIdOrder(*w).size(), 1);
        // Rolled back when the question's answer is No.
        w->askKeepFiles = [] { return QMessageBox::No; };
        // true means the window accepted the close; the answer No undoes the deletion, as the next
        // window's two rows show.
        QVERIFY(w->close());
    }
    {
        auto w = makeWindow();
        openList(*w);
        QCOMPARE(titlesInIdOrder(*w).size(), 2);
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->deleteChosen();
        waitIdle(*w);
        QCOMPARE(titlesInIdOrder(*w).size(), 1);
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(!w->isVisible());
    }
    auto w = makeWindow();
    openList(*w);
    QCOMPARE(titlesInIdOrder(*w).size(), 1);
    QVERIFY(errors.isEmpty());
}

void TestCollection::renameAsksForATitle_data() {
    // answered false stands for a cancelled dialog, so answer is then not used.
    QTest::addColumn<bool>("answered"); // false: the dialog was cancelled
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("after");
    const QStringList same{"a.mp3", "b.mp3", "c.mp3"};
    QTest::newRow("new title") << true << "b2.mp3"
                               << "" << QStringList{"a.mp3", "b2.mp3", "c.mp3"};
    QTest::newRow("trailing blanks dropped") << true << "b2  "
                                             << "" << QStringList{"a.mp3", "b2", "c.mp3"};
    QTest::newRow("unchanged") << true << "b.mp3"
                               << "" << same;
    // After trimming, "b.mp3 " equals the old title, so nothing changes and nothing is counted.
    QTest::newRow("unchanged but for blanks") << true << "b.mp3 "
                                              << "" << same;
    QTest::newRow("cancelled") << false << ""
                               << "" << same;
    QTest::newRow("empty") << true << ""
                           << "A stored file's title cannot be empty." << same;
    QTest::newRow("blanks only") << true << "  \t "
                                 << "A stored file's title cannot be empty." << same;
}

// The current row's title is offered; a new one renames that row, which stays current, and
// counts as a change; anything else changes nothing.
void TestCollection::renameAsksForATitle() {
    QFETCH(bool, answered);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    QFETCH(QStringList, after);
    TempFolder folder;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        writeFile(name, name);
    {
        auto w = makeWindow();
        openList(*w);
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
            store(*w, folder.file(name));
        clickClose(*w);
    }
    auto w = makeWindow();
    openList(*w);
    QStringList offered;
    // Records each title offered; nullopt acts as a cancelled dialog.
    w->askTitle = [&](const QString& current) -> std::optional<QString> {
        offered << current;
        if (!answered) return std::nullopt;
        return answer;
    };
    const qint64 id = idTitled(*w, "b.mp3");
    w->dsMP3.setCurrentRow(w->dsMP3.rowOf(id));
    QVERIFY(w->actRename->isEnabled());
    w->actRename->trigger();
    waitIdle(*w);
    QCOMPARE(offered, QStringList{"b.mp3"});
    QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList{error});
    QCOMPARE(titlesInIdOrder(*w), after);
    // The renamed row, found by ID, stays current in every case.
    QCOMPARE(w->dsMP3.currentId(), std::optional(id));
    // A rename took place exactly when the titles differ from the stored three.
    const bool renamed = after != QStringList{"a.mp3", "b.mp3", "c.mp3"};
    QCOMPARE(w->IB_Transaction.hasChanges(), renamed);
    if (renamed) {
        QCOMPARE(w->keepQuestion(), QStringLiteral("Keep the changes made since the program "
                                                   "started (0 stored, 0 deleted, 1 renamed)?"));
        // Answering No lets close() succeed and rolls the rename back.
        w->askKeepFiles = [] { return QMessageBox::No; };
    }
    // Nothing renamed: nothing to ask about.
    QVERIFY(w->close());
}

// Renames are kept by "Close" with the rest; any other close asks, counting each kind, and
// No undoes them all.
void TestCollection::renameCommittedOrAsked() {
    TempFolder folder;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
        writeFile(name, name);
    {
        auto w = makeWindow();
        openList(*w);
        // An empty list leaves Rename disabled; storing rows enables it.
        QVERIFY(!w->actRename->isEnabled()); // no row to rename
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
            store(*w, folder.file(name));
        QVERIFY(w->actRename->isEnabled());
        clickClose(*w);
    }
    {
        auto w = makeWindow();
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->askTitle = [](const QString&) { return QStringLiteral("b2.mp3"); };
        w->dsMP3.setCurrentRow(rowTitled(*w, "a.mp3"));
        w->deleteChosen();
        waitIdle(*w);
        w->dsMP3.setCurrentRow(rowTitled(*w, "b.mp3"));
        w->actRename->trigger();
        waitIdle(*w);
        store(*w, folder.file("d.mp3"));
        // a.mp3 is deleted, b.mp3 renamed to b2.mp3 and d.mp3 stored: one change of each kind, as
        // the question counts.
        QCOMPARE(titlesInIdOrder(*w), (QStringList{"b2.mp3", "c.mp3", "d.mp3"}));
        QString asked;
        w->askKeepFiles = [&] {
            asked = w->keepQuestion();
            return QMessageBox::No;
        };
        QVERIFY(w->close());
        QCOMPARE(asked, QStringLiteral("Keep the changes made since the program started (1 "
                                       "stored, 1 deleted, 1 renamed)?"));
    }
    {
        // F2 renames the current row; "Close" keeps it without a question.
        auto w = makeWindow();
        // Only shown, not opened with openList; after the No above, the window still lists just a,
        // b and c.
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        waitIdle(*w);
        QCOMPARE(titlesInIdOrder(*w), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
        w->askTitle = [](const QString& current) { return "new " + current; };
        w->dsMP3.setCurrentRow(rowTitled(*w, "c.mp3"));
        w->IB_LookupList1->setFocus();
        // F2 on the list triggers the rename, which prepends "new " to the offered title.
        QTest::keyClick(w->IB_LookupList1, Qt::Key_F2);
        waitIdle(*w);
        QCOMPARE(titlesInIdOrder(*w), (QStringList{"a.mp3", "b.mp3", "new c.mp3"}));
        clickClose(*w);
        QVERIFY(!w->isVisible());
    }
    auto w = makeWindow();
    openList(*w);
    // "Close" committed the F2 rename, so a fresh window sees "new c.mp3".
    QCOMPARE(titlesInIdOrder(*w), (QStringList{"a.mp3", "b.mp3", "new c.mp3"}));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestCollection::sizeTooltip_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("tip");
    // Zero bytes reads "empty", one byte is singular, and from 1,500 on a decimal unit leads with
    // the exact count in parentheses.
    QTest::newRow("empty") << 0LL << "empty";
    QTest::newRow("one byte") << 1LL << "1 byte";
    QTest::newRow("under a kilobyte") << 999LL << "999 bytes";
    QTest::newRow("kilobytes") << 1500LL << "1.5 kB (1,500 bytes)";
    QTest::newRow("megabytes") << 3'000'000LL << "3.0 MB (3,000,000 bytes)";
}

// Read from the BLOB's info when asked for, on the row asked about.
void TestCollection::sizeTooltip() {
    QFETCH(qint64, size);
    QFETCH(QString, tip);
    TempFolder folder;
    writeFile("f.bin", randomBytes(size));
    // A second, 7-byte row shows that each tooltip belongs to its own row.
    writeFile("other.bin", randomBytes(7));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file("other.bin"));
    store(*w, folder.file("f.bin"));
    const int r = rowTitled(*w, "f.bin");
    // Asked for on the worker the first time, answered from the list after.
    auto tipOf = [&](int row) {
        const QModelIndex index = w->dsMP3.index(row, 0);
        // A null tooltip means the size has not yet been read; waiting for idle lets the worker
        // answer.
        if (w->dsMP3.data(index, Qt::ToolTipRole).isNull()) waitIdle(*w);
        return w->dsMP3.data(index, Qt::ToolTipRole).toString();
    };
    QCOMPARE(tipOf(r), tip);
    // Only two rows exist, so r is 0 or 1 and 1 - r is the other row.
    QCOMPARE(tipOf(1 - r), QStringLiteral("7 bytes"));
}

QTEST_MAIN(TestCollection)
#include "tst_collection.moc"
