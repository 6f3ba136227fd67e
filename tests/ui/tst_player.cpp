#include "TestSupport.h"
#include "common/UnderPulse.h"
#include "ui/GrowingFile.h"
#include "ui/Player.h"

#include <QApplication>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ui::Player;

namespace {

// Set in a child that runs one case again: without a sound server, or with one of its own.
constexpr char childVariable[] = "BLOBINSERTS_PLAYER_CHILD";
// The made audio's folder, handed to such a child so that it need not make it again.
constexpr char mediaVariable[] = "BLOBINSERTS_PLAYER_MEDIA";

constexpr int loadTimeout = 15000;

const QString noOutput = "Cannot play: no audio output device was found. Check that the sound "
                         "system is running, then start the program again";

bool inChild() {
    return qEnvironmentVariableIsSet(childVariable);
}

void run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    QVERIFY2(process.waitForFinished(120000), qPrintable(program + " did not finish"));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(program + ": " + QString::fromLocal8Bit(process.readAll())));
}

// This process's streams on the sound server, and how many of them are playing (uncorked).
struct Streams {
    int all = 0;
    int playing = 0;
};
Streams streams() {
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C");
    pactl.setProcessEnvironment(env);
    pactl.start("pactl", {"--format=json", "list", "sink-inputs"});
    if (!pactl.waitForFinished(30000) || pactl.exitCode() != 0) return {-1, -1};
    Streams found;
    const QString pid = QString::number(QCoreApplication::applicationPid());
    for (const QJsonValue& input : QJsonDocument::fromJson(pactl.readAllStandardOutput()).array()) {
        const QJsonObject object = input.toObject();
        if (object["properties"].toObject()["application.process.id"].toString() != pid) continue;
        ++found.all;
        if (!object["corked"].toBool()) ++found.playing;
    }
    return found;
}

int modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return int(info.st_mode & 07777);
}

QByteArray pngImage() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestPlayer : public QObject {
    Q_OBJECT

    QTemporaryDir m_cache;
    std::unique_ptr<QTemporaryDir> m_madeMedia;
    QString m_media;

    QString media(const QString& name) const { return m_media + "/" + name; }

    // A copy in the player's folder, as the window hands one over.
    static QString copyOfBytes(const QByteArray& bytes) {
        const QString path = Player::createTemporaryFile();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
        return path;
    }
    static QString copyToPlay(const QString& source) { return copyOfBytes(readFile(source)); }

    // Runs the current case again in a child, which reports through its exit status. The
    // child's initTestCase makes a fresh cache folder and reuses the made audio.
    void runInChild(const QProcessEnvironment& changes, bool ownServer) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& name : changes.keys())
            env.insert(name, changes.value(name));
        env.insert(childVariable, "1");
        env.insert(mediaVariable, m_media);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList self = {QCoreApplication::applicationFilePath(),
                                  QString::fromLatin1(QTest::currentTestFunction())};
        if (ownServer)
            child.start("bash", QStringList{BLOBINSERTS_WITH_PULSE} + self);
        else
            child.start(self.first(), self.mid(1));
        const bool finished = child.waitForFinished(120000);
        const QByteArray output = child.readAll();
        QVERIFY2(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
    }

private slots:
    void initTestCase() {
        QVERIFY(m_cache.isValid());
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cache.path()));
        m_media = qEnvironmentVariable(mediaVariable);
        if (!m_media.isEmpty()) return;
        m_madeMedia = std::make_unique<QTemporaryDir>();
        QVERIFY(m_madeMedia->isValid());
        m_media = m_madeMedia->path();
        // Long enough to be still playing at every check; the short ones end by themselves.
        run("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", media("cd.wav"), "synth", "20",
                    "sine", "440", "vol", "0.5"});
        run("sox", {"-n", "-r", "8000", "-b", "8", "-e", "unsigned-integer", "-c", "1",
                    media("phone.wav"), "synth", "20", "sine", "440"});
        run("sox", {"-n", "-r", "96000", "-b", "24", "-c", "2", media("studio.wav"), "synth", "10",
                    "sine", "440"});
        run("lame", {"--quiet", "-b", "128", media("cd.wav"), media("cbr.mp3")});
        run("sox", {"-n", "-r", "22050", "-b", "16", "-c", "1", media("mono.wav"), "synth", "20",
                    "sine", "330"});
        run("lame", {"--quiet", "-V", "4", media("mono.wav"), media("vbr.mp3")});
        run("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", media("short.wav"), "synth", "1",
                    "sine", "440"});
        run("lame", {"--quiet", "-b", "128", media("short.wav"), media("short.mp3")});
    }

    // The copies' folder is the user's alone; each new copy is a distinct empty file there.
    void temporaryFiles() {
        const QString folder = Player::temporaryFolder();
        QCOMPARE(QFileInfo(folder).absolutePath(),
                 QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        QCOMPARE(modeOf(Player::temporaryFolder()), 0700);

        const QString first = Player::createTemporaryFile();
        const QString second = Player::createTemporaryFile();
        QVERIFY(first != second);
        for (const QString& path : {first, second}) {
            const QFileInfo info(path);
            QCOMPARE(info.absolutePath(), folder);
            QVERIFY(QDir::match(Player::temporaryPattern(), info.fileName()));
            QCOMPARE(info.size(), 0);
            QCOMPARE(modeOf(path), 0600);
            QVERIFY(QFile::remove(path));
        }

        // A cache that cannot hold a folder: the reason reaches the user.
        const QByteArray cache = qgetenv("XDG_CACHE_HOME");
        const QString blocker = m_cache.filePath("a-file");
        writeFile(blocker, "not a folder");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(blocker));
        QString message;
        try {
            Player::createTemporaryFile();
        } catch (const std::runtime_error& e) {
            message = QString::fromUtf8(e.what());
        }
        qputenv("XDG_CACHE_HOME", cache);
        QVERIFY2(message.startsWith("Cannot make a copy to play in "), qPrintable(message));
    }

    // The copy as the media back end reads it while the worker still writes it: a read of the
    // bytes at the copy's front waits for them, also while the media is probed (the sound starts
    // from its first part, and its header and first frames must be read as they are); only a
    // peek far past the copy, at the media's end, gets zeros at once.
    void growingFileReadsTheFrontAsItComes_data() {
        QTest::addColumn<bool>("probing");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<bool>("zeros");
        QTest::newRow("probing, just past the copy") << true << qint64(64512) << false;
        QTest::newRow("playing, just past the copy") << false << qint64(64512) << false;
        QTest::newRow("probing, the end") << true << qint64((4 << 20) - 128) << true;
    }
    void growingFileReadsTheFrontAsItComes() {
        QFETCH(bool, probing);
        QFETCH(qint64, at);
        QFETCH(bool, zeros);
        TempFolder folder;
        const QByteArray bytes = randomBytes(4 << 20, 9);
        const qint64 first = db::transferStep;
        QFile copy(folder.file("play.tmp"));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(bytes.left(first)) == first &&
                copy.flush());
        auto feed = std::make_shared<ui::CopyFeed>();
        feed->progress.total = bytes.size();
        feed->progress.done = first;
        ui::GrowingFile file(copy.fileName(), feed, nullptr);
        QVERIFY(file.open(QIODevice::ReadOnly));
        file.setProbing(probing);
        // The worker's next segments, a little later; none for a peek that must not wait.
        std::thread worker([&] {
            if (zeros) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const QByteArray next = bytes.mid(first, 2 * db::transferStep);
            if (copy.write(next) == next.size() && copy.flush())
                feed->progress.done = first + next.size();
        });
        const qint64 length = std::min<qint64>(4096, bytes.size() - at);
        QVERIFY(file.seek(at));
        const QByteArray got = file.read(length);
        worker.join();
        QCOMPARE(got.size(), length);
        if (zeros)
            QVERIFY(got == QByteArray(length, '\0'));
        else
            QVERIFY2(got == bytes.mid(at, length), "not the copy's bytes");
    }

    // A start removes copies left by a crashed run, and nothing else: not another file, not a
    // copy of a program still running.
    void leftoversRemoved() {
        const QDir folder(Player::temporaryFolder());
        QProcess ended;
        ended.start("true");
        QVERIFY(ended.waitForFinished());
        const QString crashed = QString("play-%1-Ab12Cd.tmp").arg(ended.processId());
        const QString running =
            QString("play-%1-Ef34Gh.tmp").arg(QCoreApplication::applicationPid());
        const QStringList stale = {crashed, "play-.tmp", "play-old.tmp"};
        const QStringList kept = {running, "notes.txt", "play-1.wav", "replay-1.tmp",
                                  "play-1.tmp.part"};
        for (const QString& name : stale + kept)
            writeFile(folder.filePath(name), "left");
        QVERIFY(folder.mkdir("play-folder.tmp"));
        QVERIFY(QFile::link(folder.filePath("gone"), folder.filePath("play-link.tmp")));

        Player player;
        for (const QString& name : stale + QStringList{"play-link.tmp"})
            QVERIFY2(!QFileInfo(folder.filePath(name)).isSymLink() &&
                         !QFileInfo::exists(folder.filePath(name)),
                     qPrintable(name));
        for (const QString& name : kept)
            QCOMPARE(readFile(folder.filePath(name)), QByteArray("left"));
        QVERIFY(QFileInfo(folder.filePath("play-folder.tmp")).isDir());
        QVERIFY(folder.rmdir("play-folder.tmp"));
        for (const QString& name : kept)
            QVERIFY(QFile::remove(folder.filePath(name)));
    }

    void plays_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("WAV 16-bit 44.1 kHz stereo") << "cd.wav";
        QTest::newRow("WAV 8-bit 8 kHz mono") << "phone.wav";
        QTest::newRow("WAV 24-bit 96 kHz stereo") << "studio.wav";
        QTest::newRow("MP3 128 kbit/s stereo") << "cbr.mp3";
        QTest::newRow("MP3 VBR 22.05 kHz mono") << "vbr.mp3";
    }
    // Sound reaches the server and goes on until stop(), which removes the copy.
    void plays() {
        QFETCH(QString, file);
        Player player;
        QSignalSpy rows(&player, &Player::playingRowChanged);
        QSignalSpy audible(&player, &Player::audible);
        QSignalSpy failed(&player, &Player::failed);
        // At that moment, not some time after: the server is playing this process's stream.
        int playingWhenAudible = -1;
        connect(&player, &Player::audible, this, [&] { playingWhenAudible = streams().playing; });
        const QString copy = copyToPlay(media(file));
        player.play(copy, 7);
        QVERIFY(player.isPlaying());
        QCOMPARE(player.playingRow(), 7);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).at(0).toInt(), 7);

        QVERIFY2(audible.wait(loadTimeout), qPrintable(failed.value(0).value(0).toString()));
        QCOMPARE(playingWhenAudible, 1);
        const qint64 start = player.position();
        QTRY_VERIFY_WITH_TIMEOUT(player.position() >= start + 500, loadTimeout);
        QVERIFY(QFileInfo::exists(copy));

        player.stop();
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.playingRow(), -1);
        QCOMPARE(player.position(), 0);
        QVERIFY(!QFileInfo::exists(copy));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).at(0).toInt(), -1);
        QTRY_COMPARE_WITH_TIMEOUT(streams().playing, 0, loadTimeout);
        player.stop();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(audible.size(), 1);
        QCOMPARE(failed.size(), 0);
    }

    // A play while another plays: the first stops and its copy goes; one sound at a time.
    void secondPlayStopsFirst() {
        Player player;
        QSignalSpy rows(&player, &Player::playingRowChanged);
        QSignalSpy audible(&player, &Player::audible);
        const QString first = copyToPlay(media("cd.wav"));
        const QString second = copyToPlay(media("cbr.mp3"));
        player.play(first, 1);
        QVERIFY(audible.wait(loadTimeout));
        player.play(second, 2);
        QVERIFY(!QFileInfo::exists(first));
        QVERIFY(QFileInfo::exists(second));
        QCOMPARE(player.playingRow(), 2);
        QVERIFY(audible.wait(loadTimeout));
        QTRY_COMPARE_WITH_TIMEOUT(streams().playing, 1, loadTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(streams().all, 1, loadTimeout);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).at(0).toInt(), 1);
        QCOMPARE(rows.at(1).at(0).toInt(), 2);

        // The same row again starts over from a new copy, with no row change.
        const QString again = copyToPlay(media("cbr.mp3"));
        player.play(again, 2);
        QVERIFY(!QFileInfo::exists(second));
        QVERIFY(audible.wait(loadTimeout));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(audible.size(), 3);
    }

    void destroyedWhilePlaying() {
        auto player = std::make_unique<Player>();
        QSignalSpy audible(player.get(), &Player::audible);
        const QString copy = copyToPlay(media("cd.wav"));
        player->play(copy, 0);
        QVERIFY(audible.wait(loadTimeout));
        player.reset();
        QVERIFY(!QFileInfo::exists(copy));
        QTRY_COMPARE_WITH_TIMEOUT(streams().all, 0, loadTimeout);
    }

    void endOfMedia_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("WAV") << "short.wav";
        QTest::newRow("MP3") << "short.mp3";
    }
    void endOfMedia() {
        QFETCH(QString, file);
        Player player;
        QSignalSpy rows(&player, &Player::playingRowChanged);
        QSignalSpy audible(&player, &Player::audible);
        QSignalSpy failed(&player, &Player::failed);
        const QString copy = copyToPlay(media(file));
        player.play(copy, 3);
        QTRY_COMPARE_WITH_TIMEOUT(rows.size(), 2, loadTimeout);
        QCOMPARE(rows.at(1).at(0).toInt(), -1);
        QVERIFY(!player.isPlaying());
        QVERIFY(!QFileInfo::exists(copy));
        QCOMPARE(audible.size(), 1);
        QCOMPARE(failed.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(streams().all, 0, loadTimeout);
    }

    void notAudio_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("message");
        const QString notAudio =
            "Cannot play this file: it is not audio, or its format is not supported";
        QTest::newRow("random bytes") << randomBytes(200000) << true << notAudio;
        QTest::newRow("text") << QByteArray("a line of text\n").repeated(2000) << true << notAudio;
        QTest::newRow("empty") << QByteArray() << true << notAudio;
        // Decodes, as a picture with no sound.
        QTest::newRow("PNG image") << pngImage() << true << notAudio;
        QTest::newRow("missing copy") << QByteArray() << false << "Cannot play: the copy to play";
    }
    // Fails with the reason; nothing plays, the copy is gone, and the next play works.
    void notAudio() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, present);
        QFETCH(QString, message);
        Player player;
        QSignalSpy rows(&player, &Player::playingRowChanged);
        QSignalSpy audible(&player, &Player::audible);
        QSignalSpy failed(&player, &Player::failed);
        const QString copy = copyOfBytes(bytes);
        if (!present) QVERIFY(QFile::remove(copy));
        player.play(copy, 4);
        QVERIFY(failed.size() == 1 || failed.wait(loadTimeout));
        QVERIFY2(failed.at(0).at(0).toString().startsWith(message),
                 qPrintable(failed.at(0).at(0).toString()));
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.playingRow(), -1);
        if (!rows.isEmpty()) QCOMPARE(rows.last().at(0).toInt(), -1);
        QVERIFY(!QFileInfo::exists(copy));
        QCOMPARE(audible.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(streams().playing, 0, loadTimeout);

        player.play(copyToPlay(media("cbr.mp3")), 5);
        QVERIFY(audible.wait(loadTimeout));
        QCOMPARE(failed.size(), 1);
    }

    // No sound server: the device list is empty, and the play says so instead of playing into
    // nothing.
    void noOutputDevice() {
        if (!inChild()) {
            QProcessEnvironment changes;
            changes.insert("PULSE_SERVER", "unix:" + m_cache.filePath("no-server"));
            runInChild(changes, false);
            return;
        }
        Player player;
        QSignalSpy rows(&player, &Player::playingRowChanged);
        QSignalSpy failed(&player, &Player::failed);
        const QString copy = copyToPlay(media("cd.wav"));
        player.play(copy, 1);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), noOutput);
        QVERIFY(!player.isPlaying());
        QCOMPARE(rows.size(), 0);
        QVERIFY(!QFileInfo::exists(copy));
    }

    // The server goes away mid-play, and is still gone for the next play, which Qt's device
    // list does not see: both fail, the next one saying there is no output, and neither leaves
    // a copy or a playing player.
    void serverLost() {
        if (!inChild()) {
            runInChild({}, true);
            return;
        }
        Player player;
        QSignalSpy audible(&player, &Player::audible);
        QSignalSpy failed(&player, &Player::failed);
        const QString first = copyToPlay(media("cd.wav"));
        player.play(first, 1);
        QVERIFY(audible.wait(loadTimeout));
        const pid_t server = pid_t(qEnvironmentVariableIntValue("BLOBINSERTS_PULSE_PID"));
        QVERIFY(server > 0);
        QCOMPARE(::kill(server, SIGKILL), 0);
        QVERIFY(failed.wait(loadTimeout));
        QVERIFY2(failed.at(0).at(0).toString().startsWith("Playback failed: "),
                 qPrintable(failed.at(0).at(0).toString()));
        QVERIFY(!player.isPlaying());
        QVERIFY(!QFileInfo::exists(first));

        const QString second = copyToPlay(media("cd.wav"));
        player.play(second, 2);
        QVERIFY(failed.size() == 2 || failed.wait(loadTimeout));
        QCOMPARE(failed.at(1).at(0).toString(), noOutput);
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.playingRow(), -1);
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(audible.size(), 1);
    }
};

int main(int argc, char* argv[]) {
    if (!underPrivateSoundServer(BLOBINSERTS_WITH_PULSE, argc, argv)) return 1;
    QApplication app(argc, argv);
    TestPlayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_player.moc"
