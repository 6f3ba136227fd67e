// From a double-click to the first sound of a committed file of each size, with the peak memory
// of the whole play (the copy included), beside the time to copy the BLOB to the cache alone: on
// the embedded engine, and on a private server on 127.0.0.1 (tests/server/start.sh) directly and
// through bench/latency-proxy.py. Over the server the biggest file only with BENCH_PLAY_BIG=1,
// to keep the run short.

#include "BenchUtil.h"
#include "Paths.h"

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
#include <fcntl.h>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int kDelayMs = 10; // the proxy's delay, each way

void waitIdle(TfrmSonacrate& w) {
    while (w.isWorking())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::unique_ptr<TfrmSonacrate> window(const db::Settings& settings) {
    auto w = std::make_unique<TfrmSonacrate>(settings);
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

// Stores the file with the window and commits with "Close".
void store(const QString& file, const db::Settings& settings) {
    auto w = window(settings);
    w->storeDropped({file});
    waitIdle(*w);
    w->btn_Cancel->click();
    waitIdle(*w);
}

struct Played {
    QString what, path;
    double heard = -1, through = -1, copied = -1;
    qint64 peak = -1, added = 0;
};

// The database file's pages out of the system's cache, so that the next read comes from disk.
void dropCache(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A window on the database, shown, its rows in and its player made as a user's would be.
std::unique_ptr<TfrmSonacrate> shown(const db::Settings& settings) {
    auto w = window(settings);
    w->show();
    w->dsMP3.fetchAll();
    waitIdle(*w);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return w;
}

// The first row of the database played from a double-click, beside the copy alone. Each in a
// window of its own (the engine's cache goes with its attachment) and the file dropped from the
// system's cache before, so that neither finds the other's pages warm.
Played play(const QString& what, const QString& path, const db::Settings& settings,
            const QString& database) {
    Played p{what, path};
    qint64 length = -1;
    QElapsedTimer clock;
    {
        dropCache(database);
        auto w = shown(settings);
        const qint64 id = w->dsMP3.idAt(0);
        // The copy alone, as the window makes it for a play.
        const QString copy = ui::Player::createTemporaryFile();
        clock.start();
        w->jobs().start(std::make_unique<ui::CopyToPlayJob>(id, *w->dsMP3.fileOf(id), copy,
                                                            w->dsMP3.titleOf(id),
                                                            std::make_shared<ui::CopyFeed>()));
        waitIdle(*w);
        p.copied = clock.nsecsElapsed() / 1e6;
        length = QFileInfo(copy).size();
        QFile::remove(copy);
    }

    dropCache(database);
    auto w = shown(settings);
    const qint64 id = w->dsMP3.idAt(0);
    ui::Player* player = w->player();

    bool failed = false;
    QObject::connect(player, &ui::Player::audible, [&] {
        if (p.heard < 0) p.heard = clock.nsecsElapsed() / 1e6;
    });
    QObject::connect(player, &ui::Player::failed, [&](const QString& m) {
        std::fprintf(stderr, "%s\n", qPrintable(m));
        failed = true;
    });
    resetPeakRss();
    const qint64 rssBefore = currentRssKiB();
    clock.start();
    w->play(id);
    while (p.heard < 0 && !failed && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Playing on until the copy is through: the peak covers all of it.
    while (!failed && w->jobs().has<ui::CopyToPlayJob>())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    p.through = clock.nsecsElapsed() / 1e6;
    p.peak = peakRssKiB();
    p.added = p.peak - rssBefore;
    w->stopPlaying();
    waitIdle(*w);
    std::printf("%s (%lld bytes), %s: first sound %.1f ms (target <= 300 ms: %s), copy through "
                "at %.1f ms; the copy alone %.1f ms; VmHWM %lld KiB (%+lld KiB over the start)\n",
                qPrintable(what), length, qPrintable(path), p.heard,
                qPrintable(verdict(p.heard >= 0 && p.heard <= 300)), p.through, p.copied, p.peak,
                p.added);
    std::fflush(stdout);
    return p;
}

db::Settings onServer(const PrivateServer& server, int port, const QString& database) {
    db::Settings settings;
    settings.password = server.password;
    settings.database = serverPath(port, database);
    return settings;
}

// A fresh database on the server with the file stored directly; its path on the server.
QString storeOnServer(const PrivateServer& server, const QString& file) {
    const QString database = QDir(server.data).filePath(QStringLiteral("play.fdb"));
    createServerDatabase(onServer(server, server.port, database));
    store(file, onServer(server, server.port, database));
    return database;
}

void parent(Session& s) {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::printf("first sound: skipped, no sound server (run under tests/ui/with-pulse.sh)\n");
        return;
    }
    const bool quick = s.quick;
    const QTemporaryDir* base = &s.base();
    const bool big = qEnvironmentVariableIntValue("BENCH_PLAY_BIG") == 1;
    stopOnSignals();
    PrivateServer server(base->filePath(QStringLiteral("server")));
    if (!server.start()) throw db::Error(QStringLiteral("cannot start the private server"));
    Proxy proxy(proxyScript(), 1);
    if (!QFileInfo::exists(proxyScript()))
        std::printf("no %s: the proxy's part is left out\n", qPrintable(proxyScript()));
    else if (!proxy.start(server.port, kDelayMs))
        std::printf("the proxy did not come up: its part is left out\n");
    std::printf("private server %d on 127.0.0.1:%d; proxy on 127.0.0.1:%d, %d ms each way\n"
                "over the server: the MP3 and the smaller WAV only%s\n\n",
                int(server.pid), server.port, proxy.port, kDelayMs,
                big ? ", BENCH_PLAY_BIG=1: the biggest WAV too"
                    : " (BENCH_PLAY_BIG=1 adds the biggest)");
    std::fflush(stdout);

    QList<Played> results;
    const QString db = base->filePath(QStringLiteral("db"));
    // Each file: stored and played on the embedded engine in a fresh folder, then on the server.
    const auto both = [&](const QString& file, const QString& what, bool remote) {
        QDir().mkpath(db);
        QDir::setCurrent(db);
        store(file, db::Settings::fromEnvironment());
        const QString remoteDb = remote ? storeOnServer(server, file) : QString();
        // Gone before the plays, so that the disk holds no more than it must.
        QFile::remove(file);
        results << play(what, QStringLiteral("embedded"), db::Settings::fromEnvironment(),
                        QDir(db).filePath(QStringLiteral("test.gdb")));
        if (remote) {
            results << play(what, QStringLiteral("127.0.0.1"),
                            onServer(server, server.port, remoteDb), remoteDb);
            if (proxy.port > 0)
                results << play(what, QStringLiteral("proxy %1 ms").arg(kDelayMs),
                                onServer(server, proxy.port, remoteDb), remoteDb);
            QFile::remove(remoteDb);
        }
        QDir::setCurrent(base->path());
        QDir(db).removeRecursively();
    };
    const QString mp3 = base->filePath(QStringLiteral("song.mp3"));
    if (!makeMp3(base->path(), mp3)) throw db::Error(QStringLiteral("could not make the MP3"));
    both(mp3, QStringLiteral("10 MB MP3"), true);
    for (const qint64 size : {quick ? qint64(30) << 20 : qint64(300'000'000),
                              quick ? qint64(60) << 20 : qint64(1'500'000'000)}) {
        const QString wav = base->filePath(QStringLiteral("long.wav"));
        if (!makeWav(wav, size)) throw db::Error(QStringLiteral("could not make the WAV"));
        const bool first = size == (quick ? qint64(30) << 20 : qint64(300'000'000));
        both(wav, QStringLiteral("%1 MB WAV").arg(size / 1'000'000), first || big);
    }
    proxy.stop();
    server.stop();

    std::printf("\n");
    Table table({QStringLiteral("file"), QStringLiteral("path"), QStringLiteral("first sound ms"),
                 QStringLiteral("copy alone ms"), QStringLiteral("copy through ms"),
                 QStringLiteral("VmHWM MiB"), QStringLiteral("over the start MiB")},
                2);
    double worst = -1;
    for (const Played& p : results) {
        s.fail(p.heard < 0);
        worst = std::max(worst, p.heard);
        table.add({p.what, p.path, cell(p.heard, 1), cell(p.copied, 1), cell(p.through, 1),
                   cell(p.peak / 1024.0, 1), cell(p.added / 1024.0, 1)});
    }
    table.print();
    std::printf("First sound: from the double-click to the player's audible(); the copy alone: "
                "the BLOB to the\ncache with nothing playing. Server on 127.0.0.1, proxy %d ms "
                "each way.\n",
                kDelayMs);
    s.target(QStringLiteral("every first sound <= 300 ms (worst %1 ms)").arg(worst, 0, 'f', 1),
             worst >= 0 && worst <= 300);
}

} // namespace

int main(int argc, char** argv) {
    Program program{"bench_play", {}, parent};
    program.rounds = 1;
    program.parentWidgets = true;
    program.parentClient = true;
    return benchMain(argc, argv, program);
}
