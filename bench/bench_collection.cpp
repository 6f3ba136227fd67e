// A drop of many files through the window beside the same files stored one by one through the
// store unit; and the time from a double-click to the first sound of a stored MP3.

#include "BenchUtil.h"

#include "db/Client.h"
#include "db/Error.h"
#include "db/Transfer.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/Player.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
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

// Seconds from the drop to the end of the commit.
double dropped(const QString& folder) {
    auto w = window();
    QElapsedTimer clock;
    clock.start();
    w->storeDropped({folder});
    waitIdle(*w);
    w->btn_Cancel->click();
    waitIdle(*w);
    return clock.nsecsElapsed() / 1e9;
}

// Seconds for the same files through the store unit, one call each, then the commit; timed as
// the drop is: from the folder's walk to the window's close.
double oneByOne(const QString& folder) {
    auto w = window();
    QElapsedTimer clock;
    clock.start();
    std::vector<db::StoreFailure> unlisted;
    const QStringList files = db::filesToStore({folder}, unlisted);
    for (const QString& file : files)
        if (db::storeFile(w->qmp3, file) != db::Outcome::Finished)
            throw db::Error(QStringLiteral("a store was cancelled"));
    w->IB_Transaction.commit();
    // Nothing left to keep: "Close" closes the window at once.
    w->btn_Cancel->click();
    waitIdle(*w);
    return clock.nsecsElapsed() / 1e9;
}

void dropBench(Session& s, int count, qint64 size) {
    const QString base = s.base().path();
    const int rounds = s.rounds;
    const QString files = base + QStringLiteral("/files");
    QDir().mkpath(files);
    for (int i = 0; i < count; ++i)
        makeFile(QStringLiteral("%1/%2.mp3").arg(files).arg(i, 4, 10, QLatin1Char('0')), size,
                 quint64(i) + 1);
    const qint64 total = count * size;
    QList<double> drops, singles, ratios;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first evens out the disk's moods.
        for (int k = 0; k < 2; ++k) {
            const bool drop = (round + k) % 2 == 0;
            // Both read their files from the page cache, whichever runs first.
            std::vector<db::StoreFailure> unlisted;
            for (const QString& file : db::filesToStore({files}, unlisted))
                warmFile(file);
            const QString db = QStringLiteral("%1/db-%2-%3").arg(base).arg(round).arg(k);
            QDir().mkpath(db);
            QDir::setCurrent(db);
            (drop ? drops : singles) << (drop ? dropped(files) : oneByOne(files));
            QDir::setCurrent(base);
            QDir(db).removeRecursively();
        }
        ratios << singles.last() / drops.last();
        std::printf("  round %d: drop %.3f s, one by one %.3f s, ratio %.3f\n", round + 1,
                    drops.last(), singles.last(), ratios.last());
    }
    const double ratio = median(ratios);
    std::printf("%d files of %lld bytes: drop %s MB/s, one by one %s MB/s, median ratio %.3f\n",
                count, size, qPrintable(rate(total, median(drops))),
                qPrintable(rate(total, median(singles))), ratio);
    std::fflush(stdout);
    s.target(QStringLiteral("%1 files of %2 bytes: one by one/drop >= 0.95 (median %3)")
                 .arg(count)
                 .arg(size)
                 .arg(ratio, 0, 'f', 3),
             ratio >= 0.95);
    QDir(files).removeRecursively();
}

bool runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (process.waitForFinished(600000) && process.exitCode() == 0) return true;
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAll().constData());
    return false;
}

// A 10 MB MP3: a minute of tone at 320 kbit/s, four times over.
bool makeMp3(const QString& folder, const QString& target) {
    const QString wav = folder + QStringLiteral("/tone.wav"), part = folder + "/tone.mp3";
    if (!runTool("sox", {"-n", "-r", "44100", "-c", "2", wav, "synth", "60", "sine", "440"}) ||
        !runTool("lame", {"--silent", "-b", "320", wav, part}))
        return false;
    QFile in(part), out(target);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = in.readAll();
    while (out.size() < 10'000'000)
        out.write(bytes);
    return true;
}

void soundBench(Session& s, int rounds) {
    const QString base = s.base().path();
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::printf("first sound: skipped, no sound server (run under tests/ui/with-pulse.sh)\n");
        return;
    }
    const QString mp3 = base + QStringLiteral("/song.mp3");
    if (!makeMp3(base, mp3)) throw db::Error(QStringLiteral("could not make the MP3"));
    const QString db = base + QStringLiteral("/db-sound");
    QDir().mkpath(db);
    QDir::setCurrent(db);
    {
        auto w = window();
        w->storeDropped({mp3});
        waitIdle(*w);
        w->btn_Cancel->click();
        waitIdle(*w);
    }
    // A stored file of an earlier session, in a window shown as a user's is: the player gets
    // made while the user is still looking.
    auto w = window();
    w->show();
    w->dsMP3.fetchAll();
    waitIdle(*w);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QList<double> firsts;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        double heard = -1;
        bool failed = false;
        QMetaObject::Connection a = QObject::connect(w->player(), &ui::Player::audible,
                                                     [&] { heard = clock.nsecsElapsed() / 1e6; });
        QMetaObject::Connection b =
            QObject::connect(w->player(), &ui::Player::failed, [&](const QString& m) {
                std::fprintf(stderr, "%s\n", qPrintable(m));
                failed = true;
            });
        // The end of the copy of the BLOB to the player's file, which the double-click starts.
        double copied = -1;
        QMetaObject::Connection c =
            QObject::connect(&w->jobs(), &ui::JobController::ended, [&](const ui::Job& job) {
                if (copied < 0 && dynamic_cast<const ui::CopyToPlayJob*>(&job))
                    copied = clock.nsecsElapsed() / 1e6;
            });
        clock.start();
        w->play(w->dsMP3.idAt(0));
        while (heard < 0 && !failed && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Playing on until the copy of the BLOB to the player's file is through.
        while (!failed && copied < 0 && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QObject::disconnect(a);
        QObject::disconnect(b);
        QObject::disconnect(c);
        w->stopPlaying();
        std::printf("  %s play: %.1f ms to the first sound (the copy to play through at %.1f "
                    "ms)\n",
                    round == 0 ? "first" : "next", heard, copied);
        firsts << heard;
        s.fail(heard < 0);
    }
    const double worst = *std::max_element(firsts.begin(), firsts.end());
    std::printf("first sound of a 10 MB MP3: median %.1f ms, worst %.1f ms\n", median(firsts),
                worst);
    s.target(
        QStringLiteral("first sound of a 10 MB MP3 <= 300 ms (worst %1 ms)").arg(worst, 0, 'f', 1),
        worst >= 0 && worst <= 300);
    QDir::setCurrent(base);
}

} // namespace

int main(int argc, char** argv) {
    Program program{"bench_collection", {}, [](Session& s) {
                        dropBench(s, s.quick ? 50 : 1000, 100'000);
                        dropBench(s, 4, s.quick ? (4 << 20) : (128 << 20));
                        soundBench(s, s.quick ? 2 : 5);
                    }};
    program.quickRounds = 1;
    program.parentWidgets = true;
    program.parentClient = true;
    return benchMain(argc, argv, program);
}
