// From a double-click to the first sound of a committed file of each size, with the peak memory
// of the whole play (the copy included), beside the time to copy the BLOB to the cache alone.

#include "BenchUtil.h"

#include "db/Client.h"
#include "db/Error.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/GrowingFile.h"
#include "ui/Player.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <cstdio>

using namespace bench;

namespace {

void waitIdle(TfrmSonacrate& w) {
    while (w.isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::unique_ptr<TfrmSonacrate> window() {
    auto w = std::make_unique<TfrmSonacrate>();
    w->askKeepFiles = [] { return QMessageBox::No; };
    w->FormActivate();
    waitIdle(*w);
    return w;
}

bool runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (process.waitForFinished(1800000) && process.exitCode() == 0) return true;
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAll().constData());
    return false;
}

// CD audio of about bytes.
bool makeWav(const QString& target, qint64 bytes) {
    return runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", target, "synth",
                           QString::number(bytes / 176400), "sine", "440"});
}

// About 10 MB at 320 kbit/s.
bool makeMp3(const QString& folder, const QString& target) {
    const QString wav = folder + QStringLiteral("/for-mp3.wav");
    const bool made =
        runTool("sox", {"-n", "-r", "44100", "-c", "2", wav, "synth", "250", "sine", "440"}) &&
        runTool("lame", {"--silent", "-b", "320", wav, target});
    QFile::remove(wav);
    return made;
}

void playBench(const QString& base, const QString& file, const char* what) {
    const QString db = base + QStringLiteral("/db");
    QDir().mkpath(db);
    QDir::setCurrent(db);
    {
        auto w = window();
        w->storeDropped({file});
        waitIdle(*w);
        w->btn_Cancel->click();
        waitIdle(*w);
    }
    QFile::remove(file);
    auto w = window();
    w->show();
    w->dsMP3.fetchAll();
    waitIdle(*w);
    const qint64 id = w->dsMP3.idAt(0);
    ui::Player* player = w->player();

    // The copy alone, as the window made it before playing.
    const QString copy = ui::Player::createTemporaryFile();
    QElapsedTimer clock;
    clock.start();
    w->jobs().copyToPlay(id, *w->dsMP3.fileOf(id), copy, std::make_shared<ui::CopyFeed>());
    waitIdle(*w);
    const double copied = clock.nsecsElapsed() / 1e6;
    const qint64 length = QFileInfo(copy).size();
    QFile::remove(copy);

    double heard = -1;
    bool failed = false;
    QObject::connect(player, &ui::Player::audible, [&] { heard = clock.nsecsElapsed() / 1e6; });
    QObject::connect(player, &ui::Player::failed, [&](const QString& m) {
        std::fprintf(stderr, "%s\n", qPrintable(m));
        failed = true;
    });
    resetPeakRss();
    const qint64 rssBefore = currentRssKiB();
    clock.start();
    w->play(id);
    while (heard < 0 && !failed && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Playing on until the copy is through: the peak covers all of it.
    while (!failed && w->jobs().has(ui::JobKind::CopyToPlay))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double through = clock.nsecsElapsed() / 1e6;
    const qint64 peak = peakRssKiB();
    w->stopPlaying();
    waitIdle(*w);
    std::printf("%s (%lld bytes): first sound %.1f ms (target <= 300 ms: %s), copy through at "
                "%.1f ms; the copy alone %.1f ms; VmHWM %lld KiB (%+lld KiB over the start)\n",
                what, length, heard, qPrintable(verdict(heard >= 0 && heard <= 300)), through,
                copied, peak, peak - rssBefore);
    w.reset();
    QDir::setCurrent(base);
    QDir(db).removeRecursively();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool quick = quickMode(argc, argv);
    db::Client::useUserLockFolder();
    QApplication app(argc, argv);
    if (!db::Client::load()) {
        std::fprintf(stderr, "the Firebird client library is missing\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::printf("first sound: skipped, no sound server (run under tests/ui/with-pulse.sh)\n");
        return 0;
    }
    ui::setErrorBoxHook(
        [](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    const auto base = benchFolder("bench_play", 1, quick);
    if (!base) return 1;
    try {
        const QString mp3 = base->filePath(QStringLiteral("song.mp3"));
        if (!makeMp3(base->path(), mp3)) return 1;
        playBench(base->path(), mp3, "10 MB MP3");
        for (const qint64 size : {quick ? qint64(30) << 20 : qint64(300'000'000),
                                  quick ? qint64(60) << 20 : qint64(1'500'000'000)}) {
            const QString wav = base->filePath(QStringLiteral("long.wav"));
            if (!makeWav(wav, size)) return 1;
            playBench(base->path(), wav,
                      qPrintable(QStringLiteral("%1 MB WAV").arg(size / 1'000'000)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
