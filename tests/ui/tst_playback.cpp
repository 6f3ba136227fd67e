#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/UnderPulse.h"
#include "ui/Feedback.h"
#include "ui/Player.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

namespace row = db::storedfile;

// The window's playback of stored files, against the fixture's private sound server.
class TestPlayback : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    QTemporaryDir media;

    QString made(const char* name) const { return media.filePath(QLatin1String(name)); }
    static void run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        QVERIFY2(process.waitForFinished(120000) && process.exitCode() == 0,
                 qPrintable(program + ": " + QString::fromLocal8Bit(process.readAll())));
    }
    static int rowOf(TfrmSonacrate& w, const QString& title) { return rowTitled(w, title); }
    static qint64 idOf(TfrmSonacrate& w, const QString& title) { return idTitled(w, title); }
    // 200 MB of CD audio, 176,400 bytes a second: about 19 minutes; made on first use.
    QString longWav() const {
        const QString path = made("growing.wav");
        if (!QFileInfo::exists(path))
            run("sox",
                {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "1190", "sine", "330"});
        return path;
    }
    // This process's copies: another run of the suite at the same time shares the folder.
    QStringList copies() const {
        return QDir(ui::Player::temporaryFolder())
            .entryList({QString("play-%1-*.tmp").arg(QCoreApplication::applicationPid())});
    }

private slots:
    void initTestCase() {
        loadClient();
        run("sox",
            {"-n", "-r", "44100", "-c", "2", made("tone.wav"), "synth", "20", "sine", "440"});
        run("lame", {"--quiet", "-b", "128", made("tone.wav"), made("tone.mp3")});
        writeFile(made("notes.txt"), QByteArray("not a sound at all\n").repeated(500));
        writeFile(made("empty.wav"), {});
        // Long enough for every seek; short ones whose end comes soon.
        run("sox",
            {"-n", "-r", "8000", "-c", "1", made("long.wav"), "synth", "120", "sine", "440"});
        for (const char* name : {"a-one.wav", "c-three.wav"})
            run("sox", {"-n", "-r", "8000", "-c", "1", made(name), "synth", "2", "sine", "330"});
        writeFile(made("b-notes.txt"), QByteArray("not a sound at all\n").repeated(500));
    }
    void init() { errors.clear(); }

    // A shown, active window (media keys are window shortcuts) with these files stored.
    std::unique_ptr<TfrmSonacrate> windowWith(const QStringList& files) {
        auto w = makeWindow();
        w->show();
        if (!QTest::qWaitForWindowActive(w.get())) return nullptr;
        openList(*w);
        QStringList paths;
        for (const QString& file : files)
            paths << made(qPrintable(file));
        w->storeDropped(paths);
        waitIdle(*w);
        return w;
    }
    // Plays the title and waits for its sound.
    static bool startPlaying(TfrmSonacrate& w, const QString& title) {
        QSignalSpy audible(w.player(), &ui::Player::audible);
        w.play(idOf(w, title));
        return audible.wait(15000);
    }
    // A media key pressed in the window; QTest::keyClick knows no text for these keys.
    static void pressKey(TfrmSonacrate& w, Qt::Key key) {
        QTest::sendKeyEvent(QTest::Click, &w, key, QString(), Qt::NoModifier);
    }
    static QStringList menuTexts(TfrmSonacrate& w, int row) {
        std::unique_ptr<QMenu> menu(w.IB_LookupList1->makeContextMenu(row, &w));
        QStringList out;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) out << action->text();
        return out;
    }

    void doubleClickRightAfterTheOpenPlays();
    void doubleClickPlaysAndMarksTheRow();
    void whatStopsIt();
    void notAudioOrEmpty_data();
    void notAudioOrEmpty();
    void pauseHoldsThePosition_data();
    void pauseHoldsThePosition();
    void seek_data();
    void seek();
    void transportRow();
    void playsMarkedRowsInOrder_data();
    void playsMarkedRowsInOrder();
    void stopEndsTheRun_data();
    void stopEndsTheRun();
    void playsWhileTheCopyGrows();
    void copyBreaksOffWhilePlaying();
    void playsOnWhileStoring_data();
    void playsOnWhileStoring();
};

// First of the suite, so that the media back end is not loaded yet: a double-click as soon as
// the list has opened, while the preload is still loading the back end, plays at once, and the
// preload's end finds that player and leaves it playing the row.
void TestPlayback::doubleClickRightAfterTheOpenPlays() {
    TempFolder folder;
    {
        auto w = makeWindow();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        w->askKeepFiles = [] { return QMessageBox::Yes; };
        store(*w, made("tone.mp3"));
        QVERIFY(!w->close());
        waitIdle(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
    auto w = makeWindow();
    w->preloadPlayer = true;
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // Not QTRY_VERIFY: its pauses could let the whole preload pass.
    while (!w->dsMP3.isOpen() && w->isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QVERIFY(w->dsMP3.isOpen());
    QVERIFY(w->isPreloading());
    auto* view = w->IB_LookupList1;
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       view->visualRect(w->dsMP3.index(0, 0)).center());
    ui::Player* player = w->player();
    QSignalSpy audible(player, &ui::Player::audible);
    QVERIFY(audible.wait(15000));
    QTRY_VERIFY(!w->isPreloading());
    QCOMPARE(w->player(), player);
    QVERIFY(player->isPlaying());
    QCOMPARE(player->playingRow(), w->dsMP3.idAt(0));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    w->stopPlaying();
    QVERIFY(copies().isEmpty());
}

void TestPlayback::doubleClickPlaysAndMarksTheRow() {
    TempFolder folder;
    auto w = makeWindow();
    w->preloadPlayer = true;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->storeDropped({made("tone.mp3"), made("tone.wav")});
    waitIdle(*w);
    const int mp3 = rowOf(*w, "tone.mp3"), wav = rowOf(*w, "tone.wav");
    QVERIFY(mp3 >= 0 && wav >= 0);
    const QStringList before = QDir::current().entryList(QDir::Files);
    auto* view = w->IB_LookupList1;
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       view->visualRect(w->dsMP3.index(mp3, 0)).center());
    QSignalSpy audible(w->player(), &ui::Player::audible);
    QVERIFY(audible.wait(15000));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(w->player()->playingRow(), w->dsMP3.idAt(mp3));
    QTRY_VERIFY(w->player()->position() > 0);
    // The row indicator holds the sign; the only new file is the copy in the cache folder.
    QVERIFY(!w->dsMP3.headerData(mp3, Qt::Vertical, Qt::DecorationRole).isNull());
    QVERIFY(view->verticalHeader()->width() > 11);
    QCOMPARE(QDir::current().entryList(QDir::Files), before);
    QCOMPARE(copies().size(), 1);

    // Another title stops the first; double-clicking the playing one stops it.
    w->play(w->dsMP3.idAt(wav));
    QVERIFY(audible.wait(15000));
    QCOMPARE(w->player()->playingRow(), w->dsMP3.idAt(wav));
    QCOMPARE(copies().size(), 1);
    // The context menu offers "Pause" and "Stop" for the playing row, "Play" and "Stop" for
    // another, "Delete", "Rename…", "Save marked rows to a folder…", "Back up…", "Restore…",
    // "Verify…" and "Refresh", and the header's menu.
    auto texts = [&](int r) {
        std::unique_ptr<QMenu> menu(view->makeContextMenu(r, w.get()));
        QStringList out;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) out << action->text();
        return out;
    };
    QCOMPARE(texts(wav),
             (QStringList{"Pause", "Stop", "Delete", "Rename…", "Save marked rows to a folder…",
                          "Back up…", "Restore…", "Verify…", "Refresh", "Columns and order"}));
    QCOMPARE(texts(mp3),
             (QStringList{"Play", "Stop", "Delete", "Rename…", "Save marked rows to a folder…",
                          "Back up…", "Restore…", "Verify…", "Refresh", "Columns and order"}));
    {
        std::unique_ptr<QMenu> menu(view->makeContextMenu(mp3, w.get()));
        menu->actions().constFirst()->trigger();
        QVERIFY(audible.wait(15000));
        QCOMPARE(w->player()->playingRow(), w->dsMP3.idAt(mp3));
        w->play(w->dsMP3.idAt(wav));
        QVERIFY(audible.wait(15000));
    }
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       view->visualRect(w->dsMP3.index(wav, 0)).center());
    QVERIFY(!w->player()->isPlaying());
    QCOMPARE(w->dsMP3.playingRow(), -1);
    QVERIFY(copies().isEmpty());
    QVERIFY(errors.isEmpty());
}

void TestPlayback::whatStopsIt() {
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    store(*w, made("tone.mp3"));
    writeFile("other.mp3", "other");
    const int mp3 = rowOf(*w, "tone.mp3");
    QSignalSpy audible(w->player(), &ui::Player::audible);
    // Once the copy is made a store and a save leave it playing; closing the window stops it.
    w->progressDelayMs = 0;
    w->play(w->dsMP3.idAt(mp3));
    QVERIFY(audible.wait(15000));
    // Making the copy to play is no transfer of the user's: no progress bar.
    QVERIFY(w->pbProgress->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!w->jobs().has<ui::CopyToPlayJob>(), 30000);
    store(*w, folder.file("other.mp3"));
    QVERIFY(w->player()->isPlaying());
    saveRow(*w, rowOf(*w, "other.mp3"), folder.file("out.mp3"));
    QVERIFY(w->player()->isPlaying());
    QCOMPARE(readFile(folder.file("out.mp3")), QByteArray("other"));
    w->askKeepFiles = [] { return QMessageBox::No; };
    QVERIFY(w->close());
    QVERIFY(!w->player()->isPlaying());
    QVERIFY(copies().isEmpty());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestPlayback::notAudioOrEmpty_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::newRow("text") << "notes.txt"
                          << "Cannot play this file: it is not audio, or its format is not "
                             "supported.";
    QTest::newRow("nothing stored") << "empty.wav"
                                    << "empty.wav is empty: there is nothing to play.";
}

void TestPlayback::notAudioOrEmpty() {
    QFETCH(QString, file);
    QFETCH(QString, error);
    TempFolder folder;
    auto w = makeWindow();
    openList(*w);
    store(*w, made(qPrintable(file)));
    // As "Play" in the context menu asks for it.
    emit w->IB_LookupList1->playRequested(idOf(*w, file));
    QTRY_COMPARE_WITH_TIMEOUT(errors, QStringList{error}, 15000);
    QVERIFY(!w->player()->isPlaying());
    QCOMPARE(w->dsMP3.playingRow(), -1);
    QVERIFY(copies().isEmpty());
    QVERIFY(!w->isBusy());
}

void TestPlayback::pauseHoldsThePosition_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("button") << "button";
    QTest::newRow("context menu") << "menu";
    QTest::newRow("media Pause and Play keys") << "keys";
    QTest::newRow("media Play/Pause key") << "toggle";
}

void TestPlayback::pauseHoldsThePosition() {
    QFETCH(QString, how);
    TempFolder folder;
    auto w = windowWith({"long.wav"});
    if (!w) QSKIP("the window did not become active");
    QVERIFY(startPlaying(*w, "long.wav"));
    // From a minute in: a resume that started over would be far behind it.
    w->slPosition->setValue(60000);
    QTRY_VERIFY_WITH_TIMEOUT(w->player()->position() >= 60000, 15000);
    const int row = rowOf(*w, "long.wav");
    auto toggle = [&](const QString& expected, Qt::Key key) {
        if (how == "button") {
            QCOMPARE(w->btnPause->text(), expected);
            w->btnPause->click();
        } else if (how == "menu") {
            std::unique_ptr<QMenu> menu(w->IB_LookupList1->makeContextMenu(row, w.get()));
            QCOMPARE(menu->actions().constFirst()->text(), expected);
            menu->actions().constFirst()->trigger();
        } else {
            pressKey(*w, how == "keys" ? key : Qt::Key_MediaTogglePlayPause);
        }
    };
    toggle("Pause", Qt::Key_MediaPause);
    QVERIFY(w->player()->isPaused());
    QVERIFY(w->player()->isPlaying());
    QCOMPARE(w->btnPause->text(), "Resume");
    QCOMPARE(menuTexts(*w, row).mid(0, 2), (QStringList{"Resume", "Stop"}));
    // Once settled, the position holds while paused.
    QTest::qWait(300);
    const qint64 held = w->player()->position();
    QVERIFY(held >= 60000);
    QTest::qWait(1500);
    QVERIFY2(qAbs(w->player()->position() - held) < 100,
             qPrintable(QString("%1 -> %2").arg(held).arg(w->player()->position())));
    QVERIFY(w->transport->isVisible());
    // A second pause is nothing.
    pressKey(*w, Qt::Key_MediaPause);
    QVERIFY(w->player()->isPaused());

    toggle("Resume", Qt::Key_MediaPlay);
    QVERIFY(!w->player()->isPaused());
    QCOMPARE(w->btnPause->text(), "Pause");
    QTRY_VERIFY_WITH_TIMEOUT(w->player()->position() > held + 500, 15000);
    QVERIFY(w->player()->position() < held + 15000);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestPlayback::seek_data() {
    QTest::addColumn<int>("key"); // 0: a drag of the handle
    QTest::addColumn<int>("expected");
    QTest::newRow("right arrow") << int(Qt::Key_Right) << 65000;
    QTest::newRow("left arrow") << int(Qt::Key_Left) << 55000;
    QTest::newRow("page down") << int(Qt::Key_PageDown) << 90000;
    QTest::newRow("page up") << int(Qt::Key_PageUp) << 30000;
    QTest::newRow("drag") << 0 << 100000;
}

// Paused, the position moves by the seek alone.
void TestPlayback::seek() {
    QFETCH(int, key);
    QFETCH(int, expected);
    TempFolder folder;
    auto w = windowWith({"long.wav"});
    if (!w) QSKIP("the window did not become active");
    QVERIFY(startPlaying(*w, "long.wav"));
    QTRY_COMPARE_WITH_TIMEOUT(w->slPosition->maximum(), 120000, 15000);
    w->player()->pause();
    w->slPosition->setValue(60000);
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(w->player()->position() - 60000) < 300, 15000);
    QCOMPARE(w->lblTime->text(), "1:00 / 2:00");
    if (key) {
        w->slPosition->setFocus();
        QTest::keyClick(w->slPosition, Qt::Key(key));
    } else {
        // Held down, the handle only shows where it goes; let go, the playback goes there.
        w->slPosition->setSliderDown(true);
        w->slPosition->setSliderPosition(expected);
        QCOMPARE(w->lblTime->text(), "1:40 / 2:00");
        QTest::qWait(300);
        QVERIFY(qAbs(w->player()->position() - 60000) < 300);
        w->slPosition->setSliderDown(false);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(qAbs(w->player()->position() - expected) < 300,
                              qPrintable(QString::number(w->player()->position())), 15000);
    QVERIFY(w->player()->isPaused());
    // Resumed, it plays on from there.
    w->player()->resume();
    QTRY_VERIFY_WITH_TIMEOUT(w->player()->position() > expected + 300, 15000);
    QVERIFY(w->player()->position() < expected + 15000);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestPlayback::transportRow() {
    TempFolder folder;
    auto w = windowWith({"a-one.wav", "long.wav"});
    if (!w) QSKIP("the window did not become active");
    QVERIFY(w->transport->isHidden());
    QVERIFY(startPlaying(*w, "a-one.wav"));
    QVERIFY(w->transport->isVisible());
    QCOMPARE(w->lblPlaying->text(), "a-one.wav");
    QTRY_COMPARE_WITH_TIMEOUT(w->lblTime->text().section(" / ", 1), "0:02", 15000);
    // Inside the window at its first size, over no other control that shows.
    const QRect row = w->transport->geometry();
    QVERIFY(w->rect().contains(row));
    for (QWidget* control : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (control != w->transport && control->isVisible())
            QVERIFY2(!control->geometry().intersects(row), qPrintable(control->objectName()));
    // Gone at the end of the media.
    QTRY_VERIFY_WITH_TIMEOUT(!w->player()->isPlaying(), 15000);
    QVERIFY(w->transport->isHidden());

    // With nothing playing, the Play/Pause key plays the current row; the Stop key stops it.
    w->dsMP3.setCurrentRow(rowOf(*w, "long.wav"));
    QSignalSpy audible(w->player(), &ui::Player::audible);
    pressKey(*w, Qt::Key_MediaTogglePlayPause);
    QVERIFY(audible.wait(15000));
    QCOMPARE(w->player()->playingRow(), idOf(*w, "long.wav"));
    QVERIFY(w->transport->isVisible());
    pressKey(*w, Qt::Key_MediaStop);
    QVERIFY(!w->player()->isPlaying());
    QVERIFY(w->transport->isHidden());
    QVERIFY(copies().isEmpty());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestPlayback::playsMarkedRowsInOrder_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Play") << "action";
    QTest::newRow("context menu") << "menu";
}

void TestPlayback::playsMarkedRowsInOrder() {
    QFETCH(QString, how);
    TempFolder folder;
    auto w = windowWith({"a-one.wav", "b-notes.txt", "c-three.wav"});
    if (!w) QSKIP("the window did not become active");
    fetchAllRows(*w);
    QCOMPARE(w->dsMP3.rowCount(), 3);
    std::vector<qint64> order;
    for (int r = 0; r < 3; ++r)
        order.push_back(w->dsMP3.idAt(r));
    QCOMPARE(w->dsMP3.titleOf(order[1]), "b-notes.txt");
    // Each row as its sound starts, with the row the list marks as playing then.
    std::vector<std::pair<qint64, std::optional<qint64>>> played;
    connect(w->player(), &ui::Player::audible, w.get(),
            [&] { played.emplace_back(w->player()->playingRow(), w->dsMP3.playingId()); });
    for (int r : {0, 2, 1})
        w->IB_LookupList1->selectionModel()->select(
            w->dsMP3.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w->dsMP3.setCurrentRow(2);
    if (how == "action") {
        w->actPlay->trigger();
    } else {
        std::unique_ptr<QMenu> menu(w->IB_LookupList1->makeContextMenu(2, w.get()));
        QCOMPARE(menu->actions().constFirst(), w->actPlay);
        w->actPlay->trigger();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 30000);
    // One box at the end, naming the row that could not play.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0], "1 of 3 files were not played:\nb-notes.txt: Cannot play this file: it "
                        "is not audio, or its format is not supported");
    using Played = std::vector<std::pair<qint64, std::optional<qint64>>>;
    QCOMPARE(played, (Played{{order[0], order[0]}, {order[2], order[2]}}));
    QVERIFY(!w->player()->isPlaying());
    QCOMPARE(w->dsMP3.playingRow(), -1);
    QVERIFY(w->transport->isHidden());
    QVERIFY(!w->actStop->isEnabled());
    QVERIFY(copies().isEmpty());
    // A double-click still plays its one row.
    errors.clear();
    played.clear();
    auto* view = w->IB_LookupList1;
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       view->visualRect(w->dsMP3.index(0, 0)).center());
    QTRY_VERIFY_WITH_TIMEOUT(!played.empty() && !w->player()->isPlaying(), 15000);
    QCOMPARE(played.size(), size_t(1));
    QVERIFY(!w->isWorking());
    QVERIFY(errors.isEmpty());
}

void TestPlayback::stopEndsTheRun_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "stop";
    QTest::newRow("media Stop key") << "key";
    QTest::newRow("deleting the row") << "delete";
}

void TestPlayback::stopEndsTheRun() {
    QFETCH(QString, how);
    TempFolder folder;
    auto w = windowWith({"a-one.wav", "c-three.wav"});
    if (!w) QSKIP("the window did not become active");
    fetchAllRows(*w);
    const qint64 first = idOf(*w, "a-one.wav");
    QSignalSpy audible(w->player(), &ui::Player::audible);
    w->playInOrder({first, idOf(*w, "c-three.wav")});
    QVERIFY(audible.wait(15000));
    QCOMPARE(w->player()->playingRow(), first);
    if (how == "stop") {
        w->actStop->trigger();
    } else if (how == "key") {
        pressKey(*w, Qt::Key_MediaStop);
    } else {
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->dsMP3.setCurrentRow(rowOf(*w, "a-one.wav"));
        w->IB_LookupList1->clearSelection();
        w->deleteChosen();
    }
    QVERIFY(!w->player()->isPlaying());
    QVERIFY(w->transport->isHidden());
    // Past the end the first row would have had: the second never starts.
    QTest::qWait(3000);
    waitIdle(*w);
    QVERIFY(!w->player()->isPlaying());
    QCOMPARE(audible.size(), 1);
    QVERIFY(copies().isEmpty());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A large WAV sounds from the part copied first, goes to a point past the copy once the copy
// gets there and to a copied one at once, and its copy goes when the playback stops.
void TestPlayback::playsWhileTheCopyGrows() {
    TempFolder folder;
    const QString big = longWav();
    const qint64 length = QFileInfo(big).size();
    const auto bytesAt = [](qint64 ms) { return ms * 176400 / 1000; };
    auto w = makeWindow();
    openList(*w);
    store(*w, big);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    ui::Player* player = w->player();
    QSignalSpy audible(player, &ui::Player::audible);
    const auto copyOnDisk = [this] {
        const QStringList names = copies();
        return names.size() == 1 ? QDir(ui::Player::temporaryFolder()).filePath(names[0])
                                 : QString();
    };

    w->play(idOf(*w, "growing.wav"));
    QVERIFY(audible.wait(15000));
    const QString path = copyOnDisk();
    QVERIFY(!path.isEmpty());
    // Sound came while the worker still wrote the copy.
    QVERIFY2(w->jobs().has<ui::CopyToPlayJob>() && QFileInfo(path).size() < length,
             "the copy was complete before the sound started");
    // The file holds at least what the copy counted: smaller than the point, it was not there.
    const qint64 nearEnd = 1180 * 1000;
    player->seek(nearEnd);
    const bool held = player->isLoading();
    // The row's sign says it waits.
    QCOMPARE(w->dsMP3.playingLoads(), held);
    if (QFileInfo(path).size() < bytesAt(nearEnd)) QVERIFY(held);
    QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 60000);
    QVERIFY(!w->dsMP3.playingLoads());
    QTRY_VERIFY_WITH_TIMEOUT(player->position() >= nearEnd, 15000);
    QVERIFY(player->isPlaying());

    // A point the copy passed by more than a step (what the file may hold beyond the count).
    w->play(idOf(*w, "growing.wav"));
    QVERIFY(audible.wait(15000));
    const QString again = copyOnDisk();
    QVERIFY(!again.isEmpty() && again != path);
    QVERIFY(!QFile::exists(path));
    const qint64 point = 3000;
    QTRY_VERIFY(QFileInfo(again).size() >=
                bytesAt(point) + ui::Player::headStart + db::transferStep + 44);
    player->seek(point);
    QVERIFY(!player->isLoading());
    QTRY_VERIFY(player->position() >= point);

    // Another play while copying ends that copy and starts its own.
    w->play(idOf(*w, "growing.wav"));
    QVERIFY(audible.wait(15000));
    QVERIFY(!QFile::exists(again));
    QCOMPARE(copies().size(), 1);

    // Stopping removes the copy and ends the copying.
    player->stop();
    QVERIFY(copies().isEmpty());
    waitIdle(*w);
    QVERIFY(!w->jobs().has<ui::CopyToPlayJob>());
    QVERIFY(copies().isEmpty());
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A copy that breaks off while it plays, on a full disk (a small memory file system holds the
// cache), stops the playback with the copy's error and leaves no file.
void TestPlayback::copyBreaksOffWhilePlaying() {
    TempFolder folder;
    QDir().mkdir("cache");
    const QString cache = folder.file("cache");
    QProcess mount;
    mount.start("mount", {"-t", "tmpfs", "-o", "size=8m", "tmpfs", cache});
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0)
        QSKIP("no small file system can be mounted here (it takes root)");
    auto unmount = qScopeGuard([&] { QProcess::execute("umount", {cache}); });
    auto w = makeWindow();
    openList(*w);
    store(*w, longWav());
    const QByteArray before = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    auto restore = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", before); });
    QVERIFY(ui::Player::temporaryFolder().startsWith(cache));
    w->play(idOf(*w, "growing.wav"));
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 30000);
    QVERIFY2(errors.constFirst().startsWith("Cannot write file ") &&
                 errors.constFirst().contains("No space left on device"),
             qPrintable(errors.join('\n')));
    QTRY_VERIFY(!w->player()->isPlaying());
    QCOMPARE(w->dsMP3.playingRow(), -1);
    QVERIFY(copies().isEmpty());
    QCOMPARE(errors.size(), 1);
}

void TestPlayback::playsOnWhileStoring_data() {
    QTest::addColumn<bool>("dropped"); // else loaded through the open dialog
    QTest::newRow("load") << false;
    QTest::newRow("drop") << true;
}

// Once its copy is made the sound is the player's: a store of a big file runs while the same
// row goes on playing, and the store ends as it would have.
void TestPlayback::playsOnWhileStoring() {
    QFETCH(bool, dropped);
    TempFolder folder;
    const QString big = longWav();
    auto w = makeWindow();
    openList(*w);
    store(*w, made("long.wav"));
    ui::Player* player = w->player();
    QVERIFY(startPlaying(*w, "long.wav"));
    const int row = player->playingRow();
    QTRY_VERIFY_WITH_TIMEOUT(!w->jobs().has<ui::CopyToPlayJob>(), 30000);

    if (dropped) {
        w->storeDropped({big});
    } else {
        w->chooseFileToStore = [big] { return big; };
        w->btn_TestIt->click();
    }
    QVERIFY(w->jobs().has<ui::StoreJob>() || w->jobs().has<ui::DropJob>());
    // However fast the store, the same row plays all along (how far it got says nothing).
    while (w->isWorking()) {
        QVERIFY(player->isPlaying());
        QCOMPARE(player->playingRow(), row);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    QVERIFY(player->isPlaying());
    QVERIFY(rowOf(*w, "growing.wav") >= 0);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

int main(int argc, char* argv[]) {
    if (!underPrivateSoundServer(BLOBINSERTS_WITH_PULSE, argc, argv)) return 1;
    QApplication app(argc, argv);
    TestPlayback test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playback.moc"
