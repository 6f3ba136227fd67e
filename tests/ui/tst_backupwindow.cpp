// "Back up…" and "Restore…" from the list's context menu, on an embedded database.
#include "TestSupport.h"
#include "WindowDriver.h"

#include <QAction>
#include <QMenu>
#include <QTest>
#include <memory>

// Runs the window's backup and restore through its hook members instead of file dialogs and
// message boxes, reading the messages it would show through errors and tellRestored.
class TestBackupWindow : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    // Cleared per test, so one test's messages do not count against the next.
    void init() { errors.clear(); }

    // A backup from the menu and its restore into a new file, which opens with the same rows;
    // a second restore onto that name is refused in words of its own.
    void backUpAndRestoreFromTheMenu() {
        TempFolder folder;
        const QByteArray song = randomBytes(300000, 3);
        writeFile(folder.file("song.mp3"), song);
        {
            // The inner scope destroys the first window after Close, so the second one opens the
            // database afresh and sees only what the first left there.
            auto w = makeWindow();
            openList(*w);
            store(*w, folder.file("song.mp3"));
            clickClose(*w);
        }
        auto w = makeWindow();
        openList(*w);
        std::unique_ptr<QMenu> menu(w->IB_LookupList1->makeContextMenu(0, w.get()));
        QVERIFY(menu->actions().contains(w->actBackup));
        QVERIFY(menu->actions().contains(w->actRestore));

        // The hook stands in for the dialog and names a backup file in the temporary folder.
        w->chooseBackupFile = [&] { return folder.file("songs.fbk"); };
        w->actBackup->trigger();
        waitIdle(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        // Larger than the song alone: the stored 300,000 bytes went into the backup along with the
        // database around them.
        QVERIFY(QFileInfo(folder.file("songs.fbk")).size() > song.size());

        QString suggested, told;
        w->chooseBackupToRestore = [&] { return folder.file("songs.fbk"); };
        w->chooseNewDatabase = [&](const QString& s) {
            suggested = s;
            return folder.file("again.gdb");
        };
        w->tellRestored = [&](const QString& text) { told = text; };
        w->actRestore->trigger();
        waitIdle(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        // The suggested name is the backup's name with .fdb in place of .fbk.
        QCOMPARE(suggested, folder.file("songs.fdb"));
        QVERIFY2(told.contains("BLOBINSERTS_DATABASE=" + folder.file("again.gdb")),
                 qPrintable(told));

        // Run again with the same hooks, the restore targets again.gdb, which now exists: nothing
        // is reported as restored and exactly one error is given.
        told.clear();
        w->actRestore->trigger();
        waitIdle(*w);
        QCOMPARE(told, QString());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains("exists already"), qPrintable(errors[0]));
        clickClose(*w);

        // Opening the restored file proves the row and its bytes came across whole.
        db::Settings restored;
        restored.database = folder.file("again.gdb");
        auto again = makeWindow(restored);
        openList(*again);
        QCOMPARE(titles(*again), QStringList{"song.mp3"});
        QCOMPARE(storedBytes(*again, 0), song);
        clickClose(*again);
    }
};

QTEST_MAIN(TestBackupWindow)
#include "tst_backupwindow.moc"
