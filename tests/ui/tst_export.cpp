#include "TestSupport.h"
#include "WindowDriver.h"
#include "ui/Feedback.h"

#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {

// Everything in a folder, hidden files (a save's temporaries) included, sorted.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Stores the files src/<name> with the given bytes through the window, in order.
void storeAll(TfrmSonacrate& w, const QList<std::pair<QString, QByteArray>>& files) {
    QVERIFY(QDir().mkpath("src"));
    for (const auto& [name, bytes] : files) {
        writeFile("src/" + name, bytes);
        store(w, QDir::current().filePath("src/" + name));
    }
}

// Marks the rows titled so, as Ctrl-clicks do.
void mark(TfrmSonacrate& w, const QStringList& titles) {
    for (const QString& title : titles)
        w.IB_LookupList1->selectionModel()->select(w.dsMP3.index(rowTitled(w, title), 0),
                                                   QItemSelectionModel::Select |
                                                       QItemSelectionModel::Rows);
}

// A shown, active window with its list open.
std::unique_ptr<TfrmSonacrate> shownWindow() {
    auto w = makeWindow();
    w->show();
    if (!QTest::qWaitForWindowActive(w.get())) return nullptr;
    openList(*w);
    return w;
}

} // namespace

class TestExport : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void init() { errors.clear(); }

    void exportsTheChosenRows_data();
    void exportsTheChosenRows();
    void existingFilesAskOnce_data();
    void existingFilesAskOnce();
    void cancelKeepsFinishedFiles();
    void failuresInOneBox_data();
    void failuresInOneBox();
};

void TestExport::exportsTheChosenRows_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("marked");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("saved");
    QTest::newRow("the current row, by the action")
        << "action" << QStringList{} << "c.wav" << QStringList{"c.wav"};
    QTest::newRow("marked rows, by Ctrl+Shift+S")
        << "shortcut" << QStringList{"a.mp3", "d.mp3"} << "b.mp3" << QStringList{"a.mp3", "d.mp3"};
    QTest::newRow("all shown, Ctrl+A, from the context menu")
        << "menu" << QStringList{"*"} << "a.mp3" << QStringList{"a.mp3", "b.mp3", "c.wav", "d.mp3"};
}

// The marked rows (else the current one) land byte for byte in the folder asked for once.
void TestExport::exportsTheChosenRows() {
    QFETCH(QString, how);
    QFETCH(QStringList, marked);
    QFETCH(QString, current);
    QFETCH(QStringList, saved);
    TempFolder folder;
    auto w = shownWindow();
    QVERIFY(w);
    storeAll(*w, {{"a.mp3", randomBytes(70000, 1)},
                  {"b.mp3", randomBytes(5, 2)},
                  {"c.wav", randomBytes(140000, 3)},
                  {"d.mp3", QByteArray()}});
    QVERIFY(QDir().mkpath("out"));
    int chosen = 0, asked = 0;
    w->chooseExportFolder = [&] {
        ++chosen;
        return folder.file("out");
    };
    w->askReplace = [&](int) {
        ++asked;
        return QMessageBox::Cancel;
    };
    w->dsMP3.setCurrentRow(rowTitled(*w, current));
    if (marked == QStringList{"*"}) {
        w->IB_LookupList1->setFocus();
        QTest::keyClick(w->IB_LookupList1, Qt::Key_A, Qt::ControlModifier);
    } else {
        mark(*w, marked);
    }
    if (how == "action") {
        w->actExport->trigger();
    } else if (how == "shortcut") {
        w->IB_LookupList1->setFocus();
        QTest::keyClick(w->IB_LookupList1, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    } else {
        const std::unique_ptr<QMenu> menu(
            w->IB_LookupList1->makeContextMenu(rowTitled(*w, current), w.get()));
        QVERIFY(menu->actions().contains(w->actExport));
        w->actExport->trigger();
    }
    // The run is the worker's: the window is busy and can cancel it.
    QVERIFY(w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Cancel"));
    waitIdle(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(chosen, 1);
    QCOMPARE(asked, 0);
    QCOMPARE(entries("out"), saved);
    for (const QString& name : saved)
        QCOMPARE(readFile("out/" + name), readFile("src/" + name));
}

void TestExport::existingFilesAskOnce_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("contents"); // of out/a.mp3, b.mp3, c.mp3 after
    QTest::newRow("Replace") << int(QMessageBox::Yes) << QStringList{"new a", "new b", "new c"};
    QTest::newRow("Skip existing") << int(QMessageBox::No) << QStringList{"old", "old", "new c"};
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << QStringList{"old", "old", ""};
}

// One question for the whole run, counting the files in the way; its answer holds for each.
void TestExport::existingFilesAskOnce() {
    QFETCH(int, answer);
    QFETCH(QStringList, contents);
    TempFolder folder;
    auto w = shownWindow();
    QVERIFY(w);
    storeAll(*w, {{"a.mp3", "new a"}, {"b.mp3", "new b"}, {"c.mp3", "new c"}});
    QVERIFY(QDir().mkpath("out"));
    writeFile("out/a.mp3", "old");
    writeFile("out/b.mp3", "old");
    w->chooseExportFolder = [&] { return folder.file("out"); };
    QList<int> asked;
    w->askReplace = [&](int existing) {
        asked << existing;
        return QMessageBox::StandardButton(answer);
    };
    w->IB_LookupList1->selectAll();
    w->actExport->trigger();
    waitIdle(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(asked, QList<int>{2});
    QCOMPARE((QStringList{readFile("out/a.mp3"), readFile("out/b.mp3"), readFile("out/c.mp3")}),
             contents);
    QCOMPARE(entries("out").size(), contents.last().isEmpty() ? 2 : 3);
}

// "Cancel" during the run keeps the files finished before; the one under way leaves nothing.
// The progress bar names the row under way.
void TestExport::cancelKeepsFinishedFiles() {
    TempFolder folder;
    auto w = shownWindow();
    QVERIFY(w);
    storeAll(*w, {{"1.mp3", "one"}, {"2.wav", randomBytes(48 << 20, 4)}, {"3.mp3", "three"}});
    QVERIFY(QDir().mkpath("out"));
    w->chooseExportFolder = [&] { return folder.file("out"); };
    w->progressDelayMs = 0;
    QString shown;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        if (w->pbProgress->isHidden() || !w->pbProgress->format().startsWith("2.wav")) return;
        watch.stop();
        shown = w->pbProgress->format();
        w->btn_Cancel->click();
    });
    watch.start(1);
    w->IB_LookupList1->selectAll();
    w->actExport->trigger();
    waitIdle(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(shown, QStringLiteral("2.wav  %p%"));
    QCOMPARE(entries("out"), QStringList{"1.mp3"});
    QCOMPARE(readFile("out/1.mp3"), QByteArray("one"));
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QVERIFY(w->pbProgress->isHidden());
}

void TestExport::failuresInOneBox_data() {
    QTest::addColumn<QString>("folder"); // where the rows go
    QTest::addColumn<QString>("line");
    QTest::newRow("a folder in the way") << "out"
                                         << "b.mp3: cannot create";
    QTest::newRow("the database itself")
        << "."
        << "test.gdb: it is the database that holds the stored files";
}

// A file that cannot be saved does not stop the run: one box at the end names each.
void TestExport::failuresInOneBox() {
    QFETCH(QString, folder);
    QFETCH(QString, line);
    TempFolder temp;
    auto w = shownWindow();
    QVERIFY(w);
    // Stored from src/: a row titled as the database file.
    storeAll(*w, {{"a.mp3", "a"}, {"b.mp3", "b"}, {"test.gdb", "not the database"}});
    QVERIFY(QDir().mkpath("out/b.mp3"));
    const qint64 database = QFileInfo("test.gdb").size();
    w->chooseExportFolder = [&] { return temp.file(folder); };
    w->askReplace = [](int) { return QMessageBox::Yes; };
    w->IB_LookupList1->selectAll();
    w->actExport->trigger();
    waitIdle(*w);
    QCOMPARE(errors, QStringList{"1 of 3 files were not saved:\n" + line});
    QCOMPARE(readFile(folder + "/a.mp3"), QByteArray("a"));
    QVERIFY(QFileInfo("test.gdb").size() >= database); // still the database, not the row
    QCOMPARE(titles(*w).size(), 3);
}

QTEST_MAIN(TestExport)
#include "tst_export.moc"
