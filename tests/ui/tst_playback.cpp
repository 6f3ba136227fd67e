#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/UnderPulse.h"
#include "ui/Feedback.h"
#include "ui/Player.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

namespace row = db::storedfile;

// The window's playback of stored files, against the fixture's private sound server.
class TestPlayback : public QObject {
    Q_OBJECT
public:
    QStringList errors;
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
        const QString path = made("long.wav");
        if (!QFileInfo::exists(path))
            run("sox",
                {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "1190", "sine", "330"});
        return path;
    }
    QStringList copies() const {
        return QDir(ui::Player::temporaryFolder()).entryList({ui::Player::temporaryPattern()});
    }

private slots:
    void initTestCase() {
        loadClient();
        ui::setErrorBoxHook([this](const QString& text) { errors << text; });
        ui::setBeepHook([] {});
        run("sox",
            {"-n", "-r", "44100", "-c", "2", made("tone.wav"), "synth", "20", "sine", "440"});
        run("lame", {"--quiet", "-b", "128", made("tone.wav"), made("tone.mp3")});
        writeFile(made("notes.txt"), QByteArray("not a sound at all\n").repeated(500));
        writeFile(made("empty.wav"), {});
    }
    void init() { errors.clear(); }

    void doubleClickPlaysAndMarksTheRow();
    void whatStopsIt();
    void notAudioOrEmpty_data();
    void notAudioOrEmpty();
    void playsWhileTheCopyGrows();
    void copyBreaksOffWhilePlaying();
};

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
    // The context menu offers "Stop" for the playing row, "Play" for another, "Delete",
    // "Rename…", "Save marked rows to a folder…" and "Refresh".
    auto texts = [&](int r) {
        std::unique_ptr<QMenu> menu(view->makeContextMenu(r, w.get()));
        QStringList out;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) out << action->text();
        return out;
    };
    QCOMPARE(texts(wav), (QStringList{"Stop", "Delete", "Rename…", "Save marked rows to a folder…",
                                      "Refresh"}));
    QCOMPARE(texts(mp3), (QStringList{"Play", "Delete", "Rename…", "Save marked rows to a folder…",
                                      "Refresh"}));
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
    // A store stops it, a save stops it, closing the window stops it.
    w->progressDelayMs = 0;
    w->play(w->dsMP3.idAt(mp3));
    QVERIFY(audible.wait(15000));
    // Making the copy to play is no transfer of the user's: no progress bar.
    QVERIFY(w->pbProgress->isHidden());
    store(*w, folder.file("other.mp3"));
    QVERIFY(!w->player()->isPlaying());
    w->play(idOf(*w, "tone.mp3"));
    QVERIFY(audible.wait(15000));
    saveRow(*w, rowOf(*w, "other.mp3"), folder.file("out.mp3"));
    QVERIFY(!w->player()->isPlaying());
    w->play(idOf(*w, "tone.mp3"));
    QVERIFY(audible.wait(15000));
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

    w->play(idOf(*w, "long.wav"));
    QVERIFY(audible.wait(15000));
    const QString path = copyOnDisk();
    QVERIFY(!path.isEmpty());
    // Sound came while the worker still wrote the copy.
    QVERIFY2(w->jobs().has(ui::JobKind::CopyToPlay) && QFileInfo(path).size() < length,
             "the copy was complete before the sound started");
    // The file holds at least what the copy counted: smaller than the point, it was not there.
    const qint64 nearEnd = 1180 * 1000;
    player->seek(nearEnd);
    const bool held = player->isLoading();
    if (QFileInfo(path).size() < bytesAt(nearEnd)) QVERIFY(held);
    QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(player->position() >= nearEnd, 15000);
    QVERIFY(player->isPlaying());

    // A point the copy passed by more than a step (what the file may hold beyond the count).
    w->play(idOf(*w, "long.wav"));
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
    w->play(idOf(*w, "long.wav"));
    QVERIFY(audible.wait(15000));
    QVERIFY(!QFile::exists(again));
    QCOMPARE(copies().size(), 1);

    // Stopping removes the copy and ends the copying.
    player->stop();
    QVERIFY(copies().isEmpty());
    waitIdle(*w);
    QVERIFY(!w->jobs().has(ui::JobKind::CopyToPlay));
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
    w->play(idOf(*w, "long.wav"));
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 30000);
    QVERIFY2(errors.constFirst().startsWith("Cannot write file ") &&
                 errors.constFirst().contains("No space left on device"),
             qPrintable(errors.join('\n')));
    QTRY_VERIFY(!w->player()->isPlaying());
    QCOMPARE(w->dsMP3.playingRow(), -1);
    QVERIFY(copies().isEmpty());
    QCOMPARE(errors.size(), 1);
}

int main(int argc, char* argv[]) {
    if (!underPrivateSoundServer(BLOBINSERTS_WITH_PULSE, argc, argv)) return 1;
    QApplication app(argc, argv);
    TestPlayback test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playback.moc"
