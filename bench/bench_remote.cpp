// The program against a Firebird server on 127.0.0.1: the title list's first screen at open and
// after a refresh, and a store and a save beside the raw client loop, directly and through a
// proxy that delays each direction (bench/latency-proxy.py), and through one that also caps the
// rate of the link all its connections share (the same script with "shared"), with a plain TCP
// copy for scale. The program's save reads side by side on extra attachments where the round
// trip is long (BENCH_SIDE_LANES=0: on one handle, as the raw loop).
// Then a drop of several files (4 x 64 MiB; BENCH_DROP_FILES, BENCH_DROP_MIB) stored side by
// side over the program's writers, beside the raw loop storing them one after another and the
// TCP copy of them all (BENCH_DROP_WRITERS: that many writers, whatever the round trip).
// Then an export of many small files (200 x 100 KB; BENCH_EXPORT_FILES, BENCH_EXPORT_KB in
// 1000 bytes) through db::exportBlobs on fresh lanes, beside the raw loop saving them one after
// another on one handle.
// BENCH_REMOTE_TITLES=0, BENCH_REMOTE_TRANSFERS=0, BENCH_REMOTE_DROP=0 and BENCH_REMOTE_EXPORT=0
// leave the title list's, the single store and save's, the drop's and the export's part out.
// The server is a private one, started here with tests/server/start.sh and stopped at the end.

#include "BenchUtil.h"
#include "Paths.h"

#include "db/Error.h"
#include "db/Settings.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace bench;

namespace {

// Given to every runChild below as its limit; the same value for each child mode, whatever it
// measures.
constexpr int kChildTimeout = 900;
constexpr int kDelayMs = 10; // the proxy's delay, each way
constexpr int kMbit = 100;   // the capped link's rate, each way, shared by its connections
// The longest windowTitles waits for the list's first paint, 120,000 ms or two minutes, before it
// gives up and throws.
constexpr qint64 kWaitLimitMs = 120000;

// ---- Child side ------------------------------------------------------------------------

// The server's login comes from ISC_USER and ISC_PASSWORD, as the program reads them; the
// database from the arguments.
db::Settings serverSettings(const QString& database) {
    // The login comes from the environment that parent() sets before any child starts; only the
    // database is replaced by the argument, as "host/port:path".
    db::Settings settings = db::Settings::fromEnvironment();
    settings.database = database;
    return settings;
}

// Notes the first paint of the list's viewport once ready() holds; the paint is over when the
// event loop returns.
class PaintWatch : public QObject {
public:
    // Asked on each paint until it first holds; the watch passes every event on, so the viewport
    // still paints normally.
    std::function<bool()> ready;
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Set once: later paints do not move the measurement, and a paint before ready() holds is
        // ignored.
        if (event->type() == QEvent::Paint && !painted && ready()) painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Swallows the window's activations, so that only the benchmark calls FormActivate().
class HoldActivation : public QObject {
public:
    // Returns true only for WindowActivate, which stops that event from reaching the window; every
    // other event goes to the base filter.
    bool eventFilter(QObject* watched, QEvent* event) override {
        return event->type() == QEvent::WindowActivate || QObject::eventFilter(watched, event);
    }
};

// The window on the server's database. Mode "open": the time from FormActivate() to the first
// paint of the list holding a screenful of rows. "refresh": opened first, then the time from
// refreshList() to the first paint after the list took the refreshed rows; "refresh-all": the
// same with every row fetched before, so that the refresh reads them all again.
Figures windowTitles(const QStringList& args) {
    // Arguments: the database, the mode ("open", "refresh" or "refresh-all") and the row count the
    // list must hold at the end, or 0 for no check.
    const QString mode = args.value(1);
    const int expected = args.value(2).toInt();
    auto w = std::make_unique<TfrmSonacrate>(serverSettings(args.value(0)));
    // Any question from the window during a measurement is printed as unexpected and answered with
    // Cancel instead of blocking the child.
    w->askKeepFiles = [] {
        std::fprintf(stderr, "unexpected question\n");
        return QMessageBox::Cancel;
    };
    // The activation on show would open the list before the clock runs: it is held back, and
    // FormActivate() called here instead.
    HoldActivation hold;
    w->installEventFilter(&hold);
    w->show();
    // Runs a local event loop that a single-shot timer quits after ms, so paints and queued jobs
    // run in the meantime.
    const auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // Spins the event loop, blocking between events, until the window reports no work in progress.
    const auto waitIdle = [&w] {
        while (w->isWorking())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    };
    runFor(300); // the first paint, fonts and layout: not the list's work
    // Held activation should leave the list closed here; if it opened anyway, the timed
    // FormActivate() would find nothing to do, so the run is refused.
    if (w->isWorking() || w->dsMP3.isOpen())
        throw db::Error(QStringLiteral("the window opened its list on show"));
    ui::TitleList& list = *w->IB_LookupList1;
    // At least 1, so the division below cannot be by zero. The count rounds up to include a partly
    // shown row: a 400-pixel viewport with 30-pixel rows gives (400 + 29) / 30 = 14.
    const int rowHeight = std::max(1, list.verticalHeader()->defaultSectionSize());
    const int visible = (list.viewport()->height() + rowHeight - 1) / rowHeight;

    // The list takes a job's rows in one reset; the first after the clock starts is the one.
    QElapsedTimer clock;
    qint64 resetAt = -1;
    bool armed = false;
    // Records the first reset after the clock is armed; resets from the untimed FormActivate() or
    // fetchAll() in refresh modes are ignored because armed is still false then.
    QObject::connect(&w->dsMP3, &QAbstractItemModel::modelReset, [&] {
        if (armed && resetAt < 0) resetAt = clock.nsecsElapsed();
    });
    PaintWatch watch;
    // A paint counts once the timed reset has happened and the model is open with enough rows for
    // a screen, or with all rows when fewer than a screen exist.
    watch.ready = [&] {
        return resetAt >= 0 && w->dsMP3.isOpen() &&
               (w->dsMP3.rowCount() >= visible || w->dsMP3.atEnd());
    };
    list.viewport()->installEventFilter(&watch);
    // For "refresh" and "refresh-all" the list is opened untimed first; only the refresh itself is
    // measured.
    if (mode != QLatin1String("open")) {
        w->FormActivate();
        waitIdle();
        if (mode == QLatin1String("refresh-all")) {
            w->dsMP3.fetchAll();
            waitIdle();
        }
        // The player is made once the list has opened; that is not the refresh's.
        runFor(500);
    }
    // Wakes the loop now and then, so that the time limit holds.
    QTimer wake;
    // Without this timer, processEvents with WaitForMoreEvents could block with nothing to do, and
    // the time limit in the loop below would never be checked.
    wake.start(50);
    armed = true;
    clock.start();
    if (mode == QLatin1String("open"))
        w->FormActivate();
    else
        w->refreshList();
    // Each processEvents returns after a batch of events; painted is set inside a paint's filter,
    // so the loop ends only after the paint's event batch is done.
    while (!watch.painted && clock.elapsed() < kWaitLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Taken before waitIdle, so any fetching that continues after the first screen is not part of
    // the figure.
    const qint64 first = clock.nsecsElapsed();
    // Waits for the remaining work before reading rowCount, so the expected-row check sees the
    // final count.
    waitIdle();
    list.viewport()->removeEventFilter(&watch);
    if (!watch.painted) throw db::Error(QStringLiteral("the list was not painted in time"));
    if (expected > 0 && w->dsMP3.rowCount() != expected)
        throw db::Error(QStringLiteral("the list holds %1 rows, not %2")
                            .arg(w->dsMP3.rowCount())
                            .arg(expected));
    // rows_ms is the reset time alone and first_ms runs to the end of the paint, so their
    // difference is the paint's share.
    return {{QStringLiteral("seconds"), QString::number(first / 1e9, 'f', 5)},
            {QStringLiteral("first_ms"), QString::number(first / 1e6, 'f', 1)},
            {QStringLiteral("rows_ms"), QString::number(resetAt / 1e6, 'f', 1)},
            {QStringLiteral("visible"), QString::number(visible)},
            {QStringLiteral("rows"), QString::number(w->dsMP3.rowCount())}};
}

// A plain TCP copy of the files: a sink listening on sinkPort reads to the end; the sender
// connects to port (the sink itself, or a proxy in front of it), sends the files one after
// another in 64 KiB writes over the one connection and closes its side. Timed: from the first
// write to the sink's end of stream.
Figures tcpCopy(const QStringList& args) {
    // Arguments: the port to connect to, the sink's own port, then the files in the order they are
    // sent.
    const int port = args.value(0).toInt(), sinkPort = args.value(1).toInt();
    const QStringList paths = args.mid(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Neither the accept nor a read waits for ever, should the bytes never come.
    const timeval patience{60, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Binding to an address and port that are already in use fails here and throws; SO_REUSEADDR
    // above lets a port in TIME_WAIT be taken again.
    const sockaddr_in sinkAddress = loopback(sinkPort);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&sinkAddress), sizeof sinkAddress) !=
            0 ||
        ::listen(listener, 4) != 0)
        throw db::Error(QStringLiteral("cannot listen on port %1: %2")
                            .arg(sinkPort)
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    using Clock = std::chrono::steady_clock;
    // Written by the sink thread and read by this one after the join; atomics keep the access
    // defined.
    std::atomic<qint64> received{0};
    std::atomic<Clock::rep> endedAt{0};
    // Accepts exactly one connection, the sender's or the proxy's, and reads until end of stream,
    // error or the 60-second timeout.
    std::thread sink([&] {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(peer, buffer.data(), buffer.size());
            // A read cut short by a signal is retried; zero is end of stream, and any other error
            // ends the count as it stands.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received += n;
        }
        // Stamped on the steady clock, the same clock as the sender's start, so the two can be
        // subtracted.
        endedAt = Clock::now().time_since_epoch().count();
        ::close(peer);
    });
    // Join first: the listener is closed only after the sink thread is done with it.
    const auto finish = [&] {
        sink.join();
        ::close(listener);
    };
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(port);
    // Opened before the clock, as the stores' files are.
    std::vector<int> fds;
    // A file that cannot be opened leaves -1 in fds; the check below then refuses the run before
    // anything is sent.
    for (const QString& path : paths)
        fds.push_back(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    const auto closeFiles = [&fds] {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    if (sender < 0 || paths.isEmpty() || std::ranges::find(fds, -1) != fds.end() ||
        ::connect(sender, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::shutdown(listener, SHUT_RDWR); // ends the sink's accept
        finish();
        closeFiles();
        if (sender >= 0) ::close(sender);
        throw db::Error(QStringLiteral("cannot connect to port %1").arg(port));
    }
    std::vector<char> buffer(65536);
    qint64 sent = 0;
    const Clock::time_point started = Clock::now();
    bool failed = false;
    // Each file is read in 64 KiB pieces and every piece is sent in full; send may take less than
    // asked, so the inner loop resends the rest.
    for (const int fd : fds)
        while (!failed) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            for (ssize_t done = 0; done < got;) {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the child.
                const ssize_t n =
                    ::send(sender, buffer.data() + done, size_t(got - done), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failed = true;
                    break;
                }
                done += n;
            }
            sent += got;
        }
    // Closing the write side sends end of stream, which is what ends the sink's reads; finish()
    // then waits for it.
    closeFiles();
    ::shutdown(sender, SHUT_WR);
    finish();
    ::close(sender);
    // Fails unless every sent byte arrived and the sink recorded an end time.
    if (received != sent || endedAt == 0)
        throw db::Error(QStringLiteral("sent %1 bytes, %2 arrived").arg(sent).arg(received.load()));
    // Both points come from steady_clock: the end as a raw count, turned back into a duration,
    // minus the start's time since epoch.
    const double taken =
        std::chrono::duration<double>(Clock::duration(endedAt.load()) - started.time_since_epoch())
            .count();
    return {{QStringLiteral("seconds"), QString::number(taken, 'f', 4)},
            {QStringLiteral("stored"), QString::number(received.load())}};
}

// ---- Parent side -----------------------------------------------------------------------

// The rounds' values as one cell, "x" for a failed one.
QString roundsCell(const QList<double>& values, int decimals) {
    // One cell per round, in round order, joined with '/', so a failed round keeps its place in
    // the list.
    QStringList cells;
    for (double v : values)
        cells << cell(v, decimals);
    return cells.join(QLatin1Char('/'));
}

// The values of the rounds that completed.
QList<double> valid(const QList<double>& values) {
    // Rounds marked by a negative value are dropped, so medians come only from rounds that
    // completed.
    QList<double> kept;
    for (double v : values)
        if (v >= 0) kept << v;
    return kept;
}

double figure(const Figures& f, const char* key) {
    // A key missing from the child's figures reads as -1, the same mark valid() drops.
    return f.value(QLatin1String(key), QStringLiteral("-1")).toDouble();
}

// Shared by all parts of the run: the folders, the server and both proxies, the round count, and
// one failure flag that any part may set and none clears.
struct Run {
    const QTemporaryDir& base;
    const PrivateServer& server;
    const Proxy& proxy;
    const Proxy& capped; // the same delay and kMbit
    int rounds;
    bool failed = false;
};

// ---- The title list ----

void titles(Run& run, int count) {
    // The database file lives in the server's data folder and is reached through the server by its
    // port and path.
    const QString file = QDir(run.server.data).filePath(QStringLiteral("titles.fdb"));
    const QString direct = serverPath(run.server.port, file);
    // Creation and filling are done once, directly, and each has its own child; an empty result
    // from either stops this part.
    if (runChild({QStringLiteral("create"), direct}, kChildTimeout).isEmpty()) {
        run.failed = true;
        return;
    }
    const Figures filled = runChild(
        {QStringLiteral("fill"), run.base.path(), direct, QString::number(count)}, kChildTimeout);
    if (filled.isEmpty()) {
        run.failed = true;
        return;
    }
    std::printf("filled %d titles on the server in %s s (db::Query insert/post over TCP, one "
                "commit)\n",
                count, qPrintable(filled.value(QStringLiteral("seconds"))));
    std::fflush(stdout);

    // rows is passed to the child as the count to check: a screen's batch after an open or plain
    // refresh, every title after refresh-all.
    struct Case {
        QString label;
        const char* mode;
        bool viaProxy;
        int rows; // what the list holds afterwards
    };
    QList<Case> cases{
        {QStringLiteral("first open"), "open", false, ui::TitleModel::batch},
        {QStringLiteral("refresh, %1 rows held").arg(ui::TitleModel::batch), "refresh", false,
         ui::TitleModel::batch},
        {QStringLiteral("refresh, all %1 held").arg(count), "refresh-all", false, count}};
    // The proxy cases are added only when the proxy came up; a proxy port of 0 or less means it
    // did not.
    if (run.proxy.port > 0) {
        cases << Case{QStringLiteral("first open, proxy"), "open", true, ui::TitleModel::batch};
        cases << Case{QStringLiteral("refresh, %1 held, proxy").arg(ui::TitleModel::batch),
                      "refresh", true, ui::TitleModel::batch};
        cases << Case{QStringLiteral("refresh, all %1 held, proxy").arg(count), "refresh-all", true,
                      count};
    }
    // One list per case, with one entry per round, whatever order the round ran the cases in.
    QList<QList<double>> first(cases.size()), rowsIn(cases.size());
    QString visible = QStringLiteral("?");
    for (int r = 0; r < run.rounds; ++r) {
        QStringList line;
        // Cases run in a different order each round, so no case always follows the same one.
        for (int c : roundOrder(int(cases.size()), r)) {
            const Case& k = cases[c];
            const QString database = k.viaProxy ? serverPath(run.proxy.port, file) : direct;
            const Figures f = runChild({QStringLiteral("titles"), database, QLatin1String(k.mode),
                                        QString::number(k.rows)},
                                       kChildTimeout);
            // One failed child fails the run, but the rest still run; its figures read as -1 and
            // show as failed cells.
            run.failed = run.failed || f.isEmpty();
            first[c] << figure(f, "first_ms");
            rowsIn[c] << figure(f, "rows_ms");
            // The visible row count comes from the children; the last child that reported it names
            // it in the footnote.
            if (f.contains(QStringLiteral("visible"))) visible = f.value(QStringLiteral("visible"));
            line << QStringLiteral("%1 %2 ms").arg(k.label, cell(figure(f, "first_ms"), 1));
        }
        std::printf("  titles round %d: %s\n", r + 1, qPrintable(line.join(QStringLiteral("; "))));
        std::fflush(stdout);
    }
    std::printf("\n");
    Table table({QStringLiteral("%1 titles").arg(count), QStringLiteral("first screen ms, rounds"),
                 QStringLiteral("median"), QStringLiteral("rows taken ms, rounds"),
                 QStringLiteral("median")});
    for (int c = 0; c < cases.size(); ++c)
        table.add({cases[c].label, roundsCell(first[c], 1), cell(median(valid(first[c])), 1),
                   roundsCell(rowsIn[c], 1), cell(median(valid(rowsIn[c])), 1)});
    table.print();
    std::printf(
        "First screen: from FormActivate() (open) or refreshList() (refresh) to the end of "
        "the first\npaint of the list holding the %s visible rows; rows taken: to the list's "
        "reset with the\njob's rows. Server on 127.0.0.1%s.\n\n",
        qPrintable(visible),
        run.proxy.port > 0 ? qPrintable(QStringLiteral(", proxy: %1 ms each way").arg(kDelayMs))
                           : "");
    // The titles database is removed after all rounds, because every case and round reads the same
    // filled rows.
    QFile::remove(file);
}

// ---- Store and save ----

struct Link {
    QString label;
    // copyTarget is where the TCP copy connects: the sink itself, or the copy proxy in front of it
    // with the same delay or cap. It is -1 when that proxy did not come up, and copyOver then
    // skips the copy.
    int port;       // where the clients connect
    int copyTarget; // the TCP copy: the port it connects to, and its sink's
    int copySink;
};

// Direct, through the proxy and through the capped link, those that came up.
QList<Link> linksOf(const Run& run, const Proxy& copyProxy, const Proxy& cappedCopy, int copySink) {
    // The direct link is always there; the proxy and capped links are added only when their
    // proxies have ports.
    QList<Link> links{{QStringLiteral("127.0.0.1"), run.server.port, copySink, copySink}};
    if (run.proxy.port > 0)
        links << Link{QStringLiteral("proxy %1 ms").arg(kDelayMs), run.proxy.port,
                      copyProxy.port > 0 ? copyProxy.port : -1, copySink};
    if (run.capped.port > 0)
        links << Link{QStringLiteral("proxy %1 ms, %2 Mbit shared").arg(kDelayMs).arg(kMbit),
                      run.capped.port, cappedCopy.port > 0 ? cappedCopy.port : -1, copySink};
    return links;
}

// The TCP copy of the sources over the link's copy path; "seconds" only when all of total
// arrived.
Figures copyOver(const Link& link, const QStringList& sources, qint64 total) {
    // No copy path means empty figures, which read as no rate.
    if (link.copyTarget <= 0) return {};
    for (const QString& source : sources)
        warmFile(source);
    // Arguments follow the tcp-copy child: the target port, the sink port, then the source files.
    const QStringList arguments{QStringLiteral("tcp-copy"), QString::number(link.copyTarget),
                                QString::number(link.copySink)};
    Figures f = runChild(arguments + sources, kChildTimeout);
    // Without seconds the round has no time, so a short copy is not counted as a fast one.
    if (f.value(QStringLiteral("stored")).toLongLong() != total)
        f.remove(QStringLiteral("seconds"));
    return f;
}

void transfers(Run& run, qint64 size, const Proxy& copyProxy, const Proxy& cappedCopy,
               int copySink) {
    const QString source = run.base.filePath(QStringLiteral("source.bin"));
    const QString output = run.base.filePath(QStringLiteral("saved.bin"));
    // The seed is derived from the size, so the same size gives the same bytes in every round.
    makeFile(source, size, quint64(size) * 2654435761u + 5);

    const QList<Link> links = linksOf(run, copyProxy, cappedCopy, copySink);

    // The save reads one row, stored once by the program.
    const QString saveFile = QDir(run.server.data).filePath(QStringLiteral("save.fdb"));
    const QString saveDirect = serverPath(run.server.port, saveFile);
    QString id;
    // The save's database is stored once, directly; id is set only when the child reports exactly
    // size bytes stored, so a failed or short store leaves id empty.
    if (!runChild({QStringLiteral("create"), saveDirect}, kChildTimeout).isEmpty()) {
        const Figures stored = runChild(
            {QStringLiteral("store-program"), run.base.path(), saveDirect, source}, kChildTimeout);
        if (stored.value(QStringLiteral("stored")).toLongLong() == size)
            id = stored.value(QStringLiteral("id"));
    }
    if (id.isEmpty()) {
        std::fprintf(stderr, "could not store the row the saves read\n");
        run.failed = true;
    }

    // Each program kind is directly followed by its raw kind, so kStoreProgram + p and
    // kSaveProgram + p with p = 0 or 1 pick one or the other. modes uses the same order, and its
    // names match the child modes that main dispatches.
    enum { kStoreProgram, kStoreRaw, kSaveProgram, kSaveRaw, kCopy, kKinds };
    const char* const modes[kKinds] = {"store-program", "store-raw", "save-program", "save-raw",
                                       "tcp-copy"};
    // [link][kind]: one entry per round.
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    int fresh = 0;
    QString pageSize, forcedWrites;
    // Each store goes into a new database, numbered by fresh, created directly on the server even
    // when the store itself goes through a proxy; the syncs flush the creation's writes before the
    // timed child starts.
    const auto store = [&](const Link& link, int kind) {
        const QString file =
            QDir(run.server.data).filePath(QStringLiteral("store-%1.fdb").arg(++fresh));
        Figures f;
        if (!runChild({QStringLiteral("create"), serverPath(run.server.port, file)}, kChildTimeout)
                 .isEmpty()) {
            syncFile(file);
            ::sync();
            warmFile(source);
            f = runChild(
                {QLatin1String(modes[kind]), run.base.path(), serverPath(link.port, file), source},
                kChildTimeout);
        }
        QFile::remove(file);
        // A store that did not report exactly size bytes loses its time and counts as failed.
        if (f.value(QStringLiteral("stored")).toLongLong() != size)
            f.remove(QStringLiteral("seconds"));
        // Page size and forced writes are taken from the first raw store that runs, and printed
        // once after the rounds.
        if (kind == kStoreRaw && pageSize.isEmpty()) {
            pageSize = f.value(QStringLiteral("page_size"));
            forcedWrites = f.value(QStringLiteral("forced_writes"));
        }
        return f;
    };
    const auto save = [&](const Link& link, int kind) {
        // With no stored row, every save is empty and so counts as failed.
        if (id.isEmpty()) return Figures{};
        ::sync();
        Figures f = runChild({QLatin1String(modes[kind]), run.base.path(),
                              serverPath(link.port, saveFile), id, output},
                             kChildTimeout);
        // The saved file must match the source byte for byte, otherwise the time is dropped.
        if (!sameContent(source, output)) f.remove(QStringLiteral("seconds"));
        QFile::remove(output);
        return f;
    };
    // 10^6 bytes a second: 64 MiB, 67,108,864 bytes, in 2 s gives 33.6 MB/s. A round with no time
    // gives -1.
    const auto mbs = [size](const Figures& f) {
        return seconds(f) > 0 ? size / seconds(f) / 1e6 : -1.0;
    };
    for (int r = 0; r < run.rounds; ++r) {
        // The links' order turns from round to round as well as the paths'.
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            // The program and raw order also turns each round, so neither always runs first on a
            // warm server.
            for (int p : roundOrder(2, r)) {
                at[kStoreProgram + p] << store(link, kStoreProgram + p);
                order << QLatin1String(modes[kStoreProgram + p]);
            }
            for (int p : roundOrder(2, r)) {
                at[kSaveProgram + p] << save(link, kSaveProgram + p);
                order << QLatin1String(modes[kSaveProgram + p]);
            }
            at[kCopy] << copyOver(link, {source}, size);
            // Only the four store and save kinds can fail the run; a copy that is missing because
            // its proxy did not come up does not.
            for (int k = 0; k < kCopy; ++k)
                run.failed = run.failed || seconds(at[k].last()) < 0;
            std::printf("  %s round %d, %s (%s): store program %s MB/s, raw %s MB/s, raw/program "
                        "%s; save program %s MB/s, raw %s MB/s, raw/program %s; TCP copy %s "
                        "MB/s\n",
                        qPrintable(mib(size)), r + 1, qPrintable(link.label),
                        qPrintable(order.join(QStringLiteral(", "))),
                        qPrintable(cell(mbs(at[kStoreProgram].last()), 1)),
                        qPrintable(cell(mbs(at[kStoreRaw].last()), 1)),
                        qPrintable(cell(ratio(at[kStoreRaw].last(), at[kStoreProgram].last()), 3)),
                        qPrintable(cell(mbs(at[kSaveProgram].last()), 1)),
                        qPrintable(cell(mbs(at[kSaveRaw].last()), 1)),
                        qPrintable(cell(ratio(at[kSaveRaw].last(), at[kSaveProgram].last()), 3)),
                        qPrintable(cell(mbs(at[kCopy].last()), 1)));
            std::fflush(stdout);
        }
    }
    QFile::remove(source);
    QFile::remove(saveFile);
    if (!pageSize.isEmpty())
        std::printf("  database: page size %s, forced writes %s (as the raw loop's attachment "
                    "reads them)\n",
                    qPrintable(pageSize), qPrintable(forcedWrites));

    std::printf("\n");
    Table table({QStringLiteral("%1").arg(mib(size)), QStringLiteral("link"),
                 QStringLiteral("MB/s, rounds"), QStringLiteral("median MB/s"),
                 QStringLiteral("raw/program, rounds"), QStringLiteral("median")},
                2);
    const char* const labels[kKinds] = {"store, program", "store, raw loop", "save, program",
                                        "save, raw loop", "TCP copy"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> rates, ratios;
            // The entries line up by round, so runs[l][k + 1][r] is the raw run of the same round
            // as the program run list[r].
            for (int r = 0; r < list.size(); ++r) {
                rates << mbs(list[r]);
                if (k == kStoreProgram || k == kSaveProgram)
                    ratios << ratio(runs[l][k + 1][r], list[r]);
            }
            // The median of the rates is that of the times, turned into a rate.
            const QList<double> kept = valid(rates);
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(rates, 1),
                       cell(median(kept), 1), ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3)});
        }
    table.print();
    std::printf(
        "MB/s: 10^6 bytes a second. Store: db::storeFile and the commit, or the raw loop "
        "from the BLOB's\ncreation to the commit, each in a fresh database; save: "
        "db::saveBlob (Synced, side by side where\nthe round trip is long, the extra attachments' "
        "attaching included) or the raw loop,\nfrom the BLOB's open to the file synced. "
        "raw/program: the raw loop's time over the program's\n(above 1: the program was "
        "faster). TCP copy: the same bytes from one socket to another, from\nthe first "
        "write to the last byte read.\n\n");
}

// ---- A drop of several files ----

void drops(Run& run, int count, qint64 size, const Proxy& copyProxy, const Proxy& cappedCopy,
           int copySink) {
    QStringList sources;
    for (int i = 0; i < count; ++i) {
        sources << run.base.filePath(QStringLiteral("drop-%1.bin").arg(i + 1));
        makeFile(sources.last(), size, quint64(size) * 2654435761u + 11 + quint64(i));
    }
    // Every source has the same size, so the total is the product: 4 × 64 MiB gives 268,435,456
    // bytes.
    const qint64 total = size * count;
    const QList<Link> links = linksOf(run, copyProxy, cappedCopy, copySink);

    enum { kProgram, kRaw, kCopy, kKinds };
    const char* const modes[kKinds] = {"drop-program", "drop-raw", "tcp-copy"};
    // [link][kind]: one entry per round.
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    int fresh = 0;
    // As with the single store, the database is new and created directly, and all sources are
    // warmed. The program's run must also report one row per file, or its time is dropped.
    const auto store = [&](const Link& link, int kind) {
        const QString file =
            QDir(run.server.data).filePath(QStringLiteral("drop-%1.fdb").arg(++fresh));
        Figures f;
        if (!runChild({QStringLiteral("create"), serverPath(run.server.port, file)}, kChildTimeout)
                 .isEmpty()) {
            syncFile(file);
            ::sync();
            for (const QString& source : sources)
                warmFile(source);
            f = runChild(QStringList{QLatin1String(modes[kind]), run.base.path(),
                                     serverPath(link.port, file)} +
                             sources,
                         kChildTimeout);
        }
        QFile::remove(file);
        if (f.value(QStringLiteral("stored")).toLongLong() != total ||
            (kind == kProgram && f.value(QStringLiteral("rows")).toInt() != count))
            f.remove(QStringLiteral("seconds"));
        return f;
    };
    const auto mbs = [total](const Figures& f) {
        return seconds(f) > 0 ? total / seconds(f) / 1e6 : -1.0;
    };
    const QString drop = QStringLiteral("%1 x %2").arg(count).arg(mib(size));
    for (int r = 0; r < run.rounds; ++r)
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            // p is 0 or 1, which are kProgram and kRaw.
            for (int p : roundOrder(2, r)) {
                at[p] << store(link, p);
                order << QLatin1String(modes[p]);
            }
            at[kCopy] << copyOver(link, sources, total);
            for (int k = 0; k < kCopy; ++k)
                run.failed = run.failed || seconds(at[k].last()) < 0;
            const Figures& program = at[kProgram].last();
            std::printf(
                "  drop %s round %d, %s (%s): program %s MB/s (%s writers, round trip %s "
                "ms), raw %s MB/s, TCP copy %s MB/s; program/raw %s, program/TCP %s\n",
                qPrintable(drop), r + 1, qPrintable(link.label),
                qPrintable(order.join(QStringLiteral(", "))), qPrintable(cell(mbs(program), 1)),
                qPrintable(program.value(QStringLiteral("writers"), QStringLiteral("?"))),
                qPrintable(program.value(QStringLiteral("round_trip_ms"), QStringLiteral("?"))),
                qPrintable(cell(mbs(at[kRaw].last()), 1)),
                qPrintable(cell(mbs(at[kCopy].last()), 1)),
                qPrintable(cell(ratio(at[kRaw].last(), program), 3)),
                qPrintable(cell(ratio(at[kCopy].last(), program), 3)));
            std::fflush(stdout);
        }
    for (const QString& source : sources)
        QFile::remove(source);

    std::printf("\n");
    Table table({QStringLiteral("drop %1").arg(drop), QStringLiteral("link"),
                 QStringLiteral("MB/s, rounds"), QStringLiteral("median MB/s"),
                 QStringLiteral("program/this, rounds"), QStringLiteral("median"),
                 QStringLiteral("writers"), QStringLiteral("peak RSS MiB")},
                2);
    const char* const labels[kKinds] = {"drop store, program", "drop store, raw loop", "TCP copy"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> rates, ratios, peaks;
            QStringList writers;
            for (int r = 0; r < list.size(); ++r) {
                rates << mbs(list[r]);
                // The raw and copy rows carry this row's time over the program's in the same
                // round; the program row carries no ratio.
                if (k != kProgram) ratios << ratio(list[r], runs[l][kProgram][r]);
                // hwm_kib is in KiB, so dividing by 1024 gives MiB; the table shows the largest
                // over the rounds.
                if (list[r].contains(QStringLiteral("hwm_kib")))
                    peaks << list[r].value(QStringLiteral("hwm_kib")).toDouble() / 1024;
                const QString w = list[r].value(QStringLiteral("writers"));
                // Writer counts are listed once each, in the order first seen; "4/8" means the
                // rounds used different counts.
                if (!w.isEmpty() && !writers.contains(w)) writers << w;
            }
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(rates, 1),
                       cell(median(valid(rates)), 1),
                       ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3),
                       writers.join(QLatin1Char('/')),
                       peaks.isEmpty() ? QString() : cell(*std::ranges::max_element(peaks), 0)});
        }
    table.print();
    std::printf(
        "MB/s: 10^6 bytes a second of all %d files. Program: db::storeFilesSideBySide over "
        "the writers\n(db::Writers::countFor from one isc_database_info round trip; 0: "
        "db::storeFiles on the one\nattachment), then db::commitTogether, the writers' "
        "attaching included; raw loop: the files one\nafter another on one BLOB handle in one "
        "transaction, to its commit; each in a fresh database.\nprogram/this: this row's time "
        "over the program's (above 1: the program was faster). TCP copy:\nthe same bytes over "
        "one socket. Peak RSS: the child's VmHWM, the largest of the rounds.\n\n",
        count);
}

// ---- An export of many small files ----

void exports(Run& run, int count, qint64 size, const Proxy& copyProxy, const Proxy& cappedCopy,
             int copySink) {
    const QString sources = run.base.filePath(QStringLiteral("export-sources"));
    QDir().mkpath(sources);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        // Names are padded to five digits, export-00001.bin and so on, so that they sort in number
        // order.
        names << QStringLiteral("export-%1.bin").arg(i + 1, 5, 10, QLatin1Char('0'));
        makeFile(QDir(sources).filePath(names.last()), size, quint64(i) * 7919u + 17);
    }
    const qint64 total = size * count;
    const QList<Link> links = linksOf(run, copyProxy, cappedCopy, copySink);

    // Stored once, directly, and read by every round.
    const QString file = QDir(run.server.data).filePath(QStringLiteral("export.fdb"));
    const QString direct = serverPath(run.server.port, file);
    Figures filled;
    // The export's database is created and filled once, directly; anything short of count rows and
    // total bytes ends this part after removing the sources and the database.
    if (!runChild({QStringLiteral("create"), direct}, kChildTimeout).isEmpty())
        filled = runChild({QStringLiteral("export-fill"), run.base.path(), direct, sources},
                          kChildTimeout);
    if (filled.value(QStringLiteral("stored")).toLongLong() != total ||
        filled.value(QStringLiteral("rows")).toInt() != count) {
        std::fprintf(stderr, "could not store the export's rows\n");
        run.failed = true;
        QDir(sources).removeRecursively();
        QFile::remove(file);
        return;
    }
    syncFile(file);
    std::printf("stored %d files of %lld bytes on the server in %s s (db::storeFiles, one "
                "commit)\n",
                count, size, qPrintable(filled.value(QStringLiteral("seconds"))));
    std::fflush(stdout);

    enum { kProgram, kRaw, kKinds };
    const char* const modes[kKinds] = {"export-program", "export-raw"};
    QList<QList<QList<Figures>>> runs(links.size(), QList<QList<Figures>>(kKinds));
    int fresh = 0;
    const auto exportOver = [&](const Link& link, int kind) {
        // Each export writes into its own numbered folder. The database file is warmed and the
        // disk synced before the child, and the folder is removed after checking.
        const QString output = run.base.filePath(QStringLiteral("export-out-%1").arg(++fresh));
        QDir().mkpath(output);
        warmFile(file);
        ::sync();
        Figures f = runChild(
            {QLatin1String(modes[kind]), run.base.path(), serverPath(link.port, file), output},
            kChildTimeout);
        // Every file there, its source byte for byte.
        const QFileInfoList saved = QDir(output).entryInfoList(QDir::Files);
        qint64 bytes = 0;
        // The check needs exactly count files, each with a source name and each equal to that
        // source byte for byte; the bytes written must also add up to total.
        bool same = saved.size() == count;
        for (const QFileInfo& info : saved) {
            bytes += info.size();
            same = same && names.contains(info.fileName()) &&
                   sameContent(QDir(sources).filePath(info.fileName()), info.filePath());
        }
        f.insert(QStringLiteral("written"), QString::number(bytes));
        if (!same || bytes != total) f.remove(QStringLiteral("seconds"));
        QDir(output).removeRecursively();
        return f;
    };
    const auto mbs = [total](const Figures& f) {
        return seconds(f) > 0 ? total / seconds(f) / 1e6 : -1.0;
    };
    // Files a second: 200 files in 4 s gives 50. A round with no time gives -1.
    const auto perSecond = [count](const Figures& f) {
        return seconds(f) > 0 ? count / seconds(f) : -1.0;
    };
    const QString what = QStringLiteral("%1 x %2 bytes").arg(count).arg(size);
    for (int r = 0; r < run.rounds; ++r)
        for (int l : roundOrder(int(links.size()), r)) {
            const Link& link = links[l];
            QList<QList<Figures>>& at = runs[l];
            QStringList order;
            for (int p : roundOrder(kKinds, r)) {
                at[p] << exportOver(link, p);
                order << QLatin1String(modes[p]);
                // Here both kinds can fail the run, because no copy is part of this measurement.
                run.failed = run.failed || seconds(at[p].last()) < 0;
            }
            const Figures& program = at[kProgram].last();
            std::printf(
                "  export %s round %d, %s (%s): program %s files/s %s MB/s (%s lanes attached, "
                "round trip %s ms), raw %s files/s %s MB/s; raw/program %s; written %s / %s "
                "bytes\n",
                qPrintable(what), r + 1, qPrintable(link.label),
                qPrintable(order.join(QStringLiteral(", "))),
                qPrintable(cell(perSecond(program), 0)), qPrintable(cell(mbs(program), 2)),
                qPrintable(program.value(QStringLiteral("lanes"), QStringLiteral("?"))),
                qPrintable(program.value(QStringLiteral("round_trip_ms"), QStringLiteral("?"))),
                qPrintable(cell(perSecond(at[kRaw].last()), 0)),
                qPrintable(cell(mbs(at[kRaw].last()), 2)),
                qPrintable(cell(ratio(at[kRaw].last(), program), 3)),
                qPrintable(program.value(QStringLiteral("written"), QStringLiteral("?"))),
                qPrintable(at[kRaw].last().value(QStringLiteral("written"), QStringLiteral("?"))));
            std::fflush(stdout);
        }
    QDir(sources).removeRecursively();
    QFile::remove(file);

    std::printf("\n");
    Table table({QStringLiteral("export %1").arg(what), QStringLiteral("link"),
                 QStringLiteral("files/s, rounds"), QStringLiteral("median files/s"),
                 QStringLiteral("median MB/s"), QStringLiteral("raw/program, rounds"),
                 QStringLiteral("median"), QStringLiteral("lanes"), QStringLiteral("peak RSS MiB")},
                2);
    const char* const labels[kKinds] = {"export, program", "export, raw loop"};
    for (int l = 0; l < links.size(); ++l)
        for (int k = 0; k < kKinds; ++k) {
            const QList<Figures>& list = runs[l][k];
            QList<double> files, rates, ratios, peaks;
            QStringList lanes;
            for (int r = 0; r < list.size(); ++r) {
                files << perSecond(list[r]);
                rates << mbs(list[r]);
                // The program row carries the raw loop's time over the program's for the same
                // round.
                if (k == kProgram) ratios << ratio(runs[l][kRaw][r], list[r]);
                if (list[r].contains(QStringLiteral("hwm_kib")))
                    peaks << list[r].value(QStringLiteral("hwm_kib")).toDouble() / 1024;
                const QString n = list[r].value(QStringLiteral("lanes"));
                if (!n.isEmpty() && !lanes.contains(n)) lanes << n;
            }
            table.add({QLatin1String(labels[k]), links[l].label, roundsCell(files, 0),
                       cell(median(valid(files)), 0), cell(median(valid(rates)), 2),
                       ratios.isEmpty() ? QString() : roundsCell(ratios, 3),
                       ratios.isEmpty() ? QString() : cell(median(valid(ratios)), 3),
                       lanes.join(QLatin1Char('/')),
                       peaks.isEmpty() ? QString() : cell(*std::ranges::max_element(peaks), 0)});
        }
    table.print();
    std::printf(
        "MB/s: 10^6 bytes a second of all %d files. Program: db::exportBlobs (Replace, each "
        "file synced)\nof the list's rows, reading side by side on db::Lanes made for the "
        "run (defaultCount; whether\nthey join follows the round trip), their attaching "
        "included; lanes: the attachments besides\nthe export's own at its end. Raw loop: "
        "each BLOB in turn on one handle, opened, its segments\ngot and written to a file, "
        "closed; %s.\nraw/program: the raw loop's time over the program's (above 1: the "
        "program was faster).\nEvery file checked against its source. Peak RSS: the child's "
        "VmHWM, the largest of the rounds.\n\n",
        count,
        qEnvironmentVariable("BENCH_EXPORT_RAW_SYNC") == QLatin1String("1")
            ? "each file synced, as the program's"
            : "not synced (BENCH_EXPORT_RAW_SYNC=1: synced, as the program's)");
}

int parent(bool quick) {
    // Three rounds unless repeats() gives another count; the same count is used for every part.
    const int rounds = repeats(3);
    const std::unique_ptr<QTemporaryDir> base = benchFolder("bench_remote", rounds, quick);
    if (!base) return 1;
    // Called before the server and the proxies start.
    stopOnSignals();
    QElapsedTimer clock;
    clock.start();
    PrivateServer server(base->filePath(QStringLiteral("server")));
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the private server\n");
        return 1;
    }
    std::printf("private server %d on 127.0.0.1:%d\n", int(server.pid), server.port);
    // The children read the login as the program does.
    qputenv("ISC_USER", "SYSDBA");
    qputenv("ISC_PASSWORD", server.password.toUtf8());

    const QString script = proxyScript();
    Proxy proxy(script, 1), copyProxy(script, 2);
    Proxy capped(script, 3), cappedCopy(script, 4);
    // One sink port, chosen once, is shared by every TCP copy: direct copies connect to it, and
    // the copy proxies forward to it.
    const int copySink = freePort();
    // Without the script, or if the plain proxy fails, only the direct link is measured. If the
    // copy proxy fails, the proxy link is still measured but without its TCP copy.
    if (!QFileInfo::exists(script))
        std::printf("no %s: the proxy's part is left out\n", qPrintable(script));
    else if (!proxy.start(server.port, kDelayMs))
        std::printf("the proxy did not come up: its part is left out\n");
    else if (!copyProxy.start(copySink, kDelayMs))
        std::printf("proxy on 127.0.0.1:%d, %d ms each way; the TCP copy's did not come up\n",
                    proxy.port, kDelayMs);
    else
        std::printf("proxy on 127.0.0.1:%d, %d ms each way (TCP copy through 127.0.0.1:%d)\n",
                    proxy.port, kDelayMs, copyProxy.port);
    // The capped link is tried only when the plain proxy came up, and it counts only if both the
    // capped proxy and its copy proxy start.
    if (proxy.port > 0 && capped.start(server.port, kDelayMs, kMbit, Proxy::Cap::Shared) &&
        cappedCopy.start(copySink, kDelayMs, kMbit, Proxy::Cap::Shared))
        std::printf("capped link on 127.0.0.1:%d, %d ms and %d Mbit each way, shared by its "
                    "connections (TCP copy through 127.0.0.1:%d)\n",
                    capped.port, kDelayMs, kMbit, cappedCopy.port);
    std::printf("\n");
    std::fflush(stdout);

    Run run{*base, server, proxy, capped, rounds};
    if (qEnvironmentVariable("BENCH_REMOTE_TITLES") != QLatin1String("0"))
        titles(run, quick ? 10000 : 100000);
    if (qEnvironmentVariable("BENCH_REMOTE_TRANSFERS") != QLatin1String("0"))
        transfers(run, quick ? qint64(4) << 20 : qint64(64) << 20, copyProxy, cappedCopy, copySink);
    if (qEnvironmentVariable("BENCH_REMOTE_DROP") != QLatin1String("0")) {
        // An unset or non-positive file count falls back to 4.
        const int files = qEnvironmentVariableIntValue("BENCH_DROP_FILES");
        drops(run, files > 0 ? files : 4, sizeFromEnv("BENCH_DROP_MIB", quick ? 4 : 64), copyProxy,
              cappedCopy, copySink);
    }
    if (qEnvironmentVariable("BENCH_REMOTE_EXPORT") != QLatin1String("0")) {
        const int files = qEnvironmentVariableIntValue("BENCH_EXPORT_FILES");
        const int kb = qEnvironmentVariableIntValue("BENCH_EXPORT_KB");
        // BENCH_EXPORT_KB is in units of 1000 bytes: the default 100 gives 100,000-byte files.
        exports(run, files > 0 ? files : (quick ? 50 : 200), qint64(kb > 0 ? kb : 100) * 1000,
                copyProxy, cappedCopy, copySink);
    }

    // Everything is stopped in the reverse order it was started, the server last.
    cappedCopy.stop();
    capped.stop();
    copyProxy.stop();
    proxy.stop();
    server.stop();
    std::printf("took %.0f s\n", clock.elapsed() / 1e3);
    if (run.failed) std::printf("some measurement FAILED (see above)\n");
    // Any failed measurement in any part makes the exit status 1, even though every part still
    // ran.
    return run.failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // "--child <mode>" runs one measurement and reports its figures to the parent; any other
    // command line runs the parent.
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const QString mode = QString::fromUtf8(argv[2]);
        // widgets is true only for modes that build the window ("fill" and "titles").
        const auto with = [&](bool widgets, auto body) {
            return runChildMode(argc, argv, widgets, true, body);
        };
        // Arguments: the database as "host/port:path"; a folder to work in before it where
        // the program's side needs one.
        if (mode == QLatin1String("create"))
            return with(false, [](const QStringList& a) {
                // The "create" mode's only argument is the database.
                return createServerDatabase(serverSettings(a.value(0)));
            });
        if (mode == QLatin1String("fill"))
            return with(true, [](const QStringList& a) {
                // Arguments: the work folder, the database, the title count.
                return fillTitles(a.value(0), a.value(2).toInt(), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("titles")) return with(true, windowTitles);
        if (mode == QLatin1String("store-program"))
            return with(false, [](const QStringList& a) {
                return storeProgram(a.value(0), a.value(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("store-raw"))
            return with(false, [](const QStringList& a) {
                return storeRaw(a.value(0), a.value(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("save-program"))
            return with(false, [](const QStringList& a) {
                // Arguments: the work folder, the database, the row id to read, the output file.
                return saveProgram(a.value(0), a.value(2).toInt(), a.value(3),
                                   serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("save-raw"))
            return with(false, [](const QStringList& a) {
                return saveRaw(a.value(0), a.value(2).toInt(), a.value(3),
                               serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("drop-program"))
            return with(false, [](const QStringList& a) {
                // Arguments: the work folder, the database, then every file to store in the drop.
                return storeDropProgram(a.value(0), a.mid(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("drop-raw"))
            return with(false, [](const QStringList& a) {
                return storeDropRaw(a.value(0), a.mid(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("export-fill"))
            return with(false, [](const QStringList& a) {
                return fillExport(a.value(0), a.value(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("export-program"))
            return with(false, [](const QStringList& a) {
                return exportProgram(a.value(0), a.value(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("export-raw"))
            return with(false, [](const QStringList& a) {
                return exportRaw(a.value(0), a.value(2), serverSettings(a.value(1)));
            });
        if (mode == QLatin1String("tcp-copy")) return with(false, tcpCopy);
        // An unknown mode prints its name and exits with status 1.
        std::fprintf(stderr, "unknown mode %s\n", argv[2]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The parent needs only a core application; it runs no widgets itself.
    return parent(quickMode(argc, argv));
}
