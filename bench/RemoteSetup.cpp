/*
 * Runs the parent side of the server benchmarks and the child modes they share. Setup starts the
 * private server and puts its login into the environment for child processes. It then starts the
 * proxies that were asked for and whose prerequisites came up, and links() turns the ones with a
 * port into Links. The destructor stops them in the reverse order. The parent reaches the children
 * by mode name: create() runs "create" and copyOver() runs "tcp-copy", and serverModes gathers
 * those names on the child side. The tcp-copy child sends files over one loopback connection to a
 * sink thread in the same process, then reads the sink's count and end time after joining it.
 */
#include "RemoteSetup.h"

#include "db/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench::remote {

namespace {

// Takes the port to connect to, the sink's port, then the files. The sink thread listens before
// the sender connects, so a connect to the sink's port, or to a proxy forwarding to it, finds it
// ready. Returns the seconds from just before the first file read to the sink's end of stream, and
// the bytes the sink stored.
Figures tcpCopy(const QStringList& args) {
    const int port = args.value(0).toInt(), sinkPort = args.value(1).toInt();
    const QStringList paths = args.mid(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Neither the accept nor a read waits for ever, should the bytes never come.
    const timeval patience{60, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const sockaddr_in sinkAddress = loopback(sinkPort);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&sinkAddress), sizeof sinkAddress) !=
            0 ||
        ::listen(listener, 4) != 0)
        throw db::Error(QStringLiteral("cannot listen on port %1: %2")
                            .arg(sinkPort)
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    using Clock = std::chrono::steady_clock;
    // Shared with the sink thread. It adds every read's bytes and stamps its end as steady_clock
    // ticks; endedAt stays 0 only when the sink never accepted a connection.
    std::atomic<qint64> received{0};
    std::atomic<Clock::rep> endedAt{0};
    std::thread sink([&] {
        // Also fails when the error path below shuts the listener down, which ends the thread with
        // endedAt still 0.
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(peer, buffer.data(), buffer.size());
            // EINTR is retried. A 0 is the sender's SHUT_WR end of stream, and a negative result
            // (any other error or the 60 s timeout) also ends the loop, so a short run shows up
            // only in the byte count.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received += n;
        }
        endedAt = Clock::now().time_since_epoch().count();
        ::close(peer);
    });
    // Joins before closing the listener, so the thread never uses a closed descriptor.
    const auto finish = [&] {
        sink.join();
        ::close(listener);
    };
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(port);
    // Opened before the clock, as the stores' files are.
    std::vector<int> fds;
    // Every file is tried; a failed open leaves -1 in fds, and the check below turns it into an
    // error.
    for (const QString& path : paths)
        fds.push_back(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    const auto closeFiles = [&fds] {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    // Gives up on any of these: no socket, no files, a file that did not open, or a refused
    // connect.
    if (sender < 0 || paths.isEmpty() || std::ranges::find(fds, -1) != fds.end() ||
        ::connect(sender, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::shutdown(listener, SHUT_RDWR); // ends the sink's accept
        finish();
        closeFiles();
        if (sender >= 0) ::close(sender);
        throw db::Error(QStringLiteral("cannot connect to port %1").arg(port));
    }
    // Sends in 64 KiB chunks; the inner loop repeats send until a partial send has gone out whole.
    std::vector<char> buffer(65536);
    qint64 sent = 0;
    const Clock::time_point started = Clock::now();
    bool failed = false;
    // Each file is read to its end or its first read error. Once a send fails, this file and every
    // later one stop.
    for (const int fd : fds)
        while (!failed) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t n =
                    ::send(sender, buffer.data() + done, size_t(got - done), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failed = true;
                    break;
                }
                done += n;
            }
            // Counts the whole chunk even when a send failed part-way, so a failure shows as
            // received < sent below.
            sent += got;
        }
    // SHUT_WR makes the sink's read return 0, and the join that follows waits until the sink has
    // read every byte.
    closeFiles();
    ::shutdown(sender, SHUT_WR);
    finish();
    ::close(sender);
    if (received != sent || endedAt == 0)
        throw db::Error(QStringLiteral("sent %1 bytes, %2 arrived").arg(sent).arg(received.load()));
    // Both times count from steady_clock's epoch, so their difference is the run. For example,
    // started at 5.0 s and ended at 7.5 s gives "2.5000".
    const double taken =
        std::chrono::duration<double>(Clock::duration(endedAt.load()) - started.time_since_epoch())
            .count();
    return {{QStringLiteral("seconds"), QString::number(taken, 'f', 4)},
            {QStringLiteral("stored"), QString::number(received.load())}};
}

} // namespace

db::Settings serverSettings(const QString& database) {
    // The login comes from the environment that Setup filled; only the database is replaced.
    db::Settings settings = db::Settings::fromEnvironment();
    settings.database = database;
    return settings;
}

ChildMode createMode() {
    return {"create",
            [](const QStringList& a) { return createServerDatabase(serverSettings(a.value(0))); }};
}

ChildMode tcpCopyMode() {
    return {"tcp-copy", tcpCopy};
}

// The command line is folder, then database, then the mode's own arguments; run is moved into the
// lambda, which then owns it.
ChildMode serverMode(const char* name, std::function<Figures(const ServerArgs&)> run,
                     bool widgets) {
    return {name,
            [run = std::move(run)](const QStringList& a) {
                return run({a.value(0), serverSettings(a.value(1)), a.mid(2)});
            },
            widgets};
}

// The order is "create", then "tcp-copy" when asked, then the benchmark's own modes.
QList<ChildMode> serverModes(bool tcpCopy, const QList<ChildMode>& own) {
    QList<ChildMode> modes{createMode()};
    if (tcpCopy) modes << tcpCopyMode();
    return modes << own;
}

Setup::Setup(const Session& session, Parts parts)
    : server(session.filePath(QStringLiteral("server"))), proxy(proxyScript(), 1),
      copyProxy(proxyScript(), 2), capped(proxyScript(), 3), cappedCopy(proxyScript(), 4) {
    stopOnSignals();
    if (!server.start()) throw db::Error(QStringLiteral("cannot start the private server"));
    std::printf("private server %d on 127.0.0.1:%d\n", int(server.pid), server.port);
    // The children read the login as the program does.
    qputenv("ISC_USER", "SYSDBA");
    qputenv("ISC_PASSWORD", server.password.toUtf8());

    const QString script = proxyScript();
    // A sink port is chosen only when copies are asked for; otherwise copySink stays 0 and links()
    // gives every link copyTarget -1.
    if (parts.copies) copySink = freePort();
    // Each proxy is tried only when the ones before it came up. links() leaves out any proxy whose
    // port is not positive.
    if (!QFileInfo::exists(script))
        std::printf("no %s: the proxy's part is left out\n", qPrintable(script));
    else if (!proxy.start(server.port, kDelayMs))
        std::printf("the proxy did not come up: its part is left out\n");
    else if (!parts.copies)
        std::printf("proxy on 127.0.0.1:%d, %d ms each way\n", proxy.port, kDelayMs);
    else if (!copyProxy.start(copySink, kDelayMs))
        std::printf("proxy on 127.0.0.1:%d, %d ms each way; the TCP copy's did not come up\n",
                    proxy.port, kDelayMs);
    else
        std::printf("proxy on 127.0.0.1:%d, %d ms each way (TCP copy through 127.0.0.1:%d)\n",
                    proxy.port, kDelayMs, copyProxy.port);
    // Needs the plain proxy up. When copies are on, the message prints only if the capped copy
    // proxy also starts.
    if (parts.capped && proxy.port > 0 &&
        capped.start(server.port, kDelayMs, kMbit, Proxy::Cap::Shared) &&
        (!parts.copies || cappedCopy.start(copySink, kDelayMs, kMbit, Proxy::Cap::Shared)))
        std::printf(
            "capped link on 127.0.0.1:%d, %d ms and %d Mbit each way, shared by its "
            "connections%s\n",
            capped.port, kDelayMs, kMbit,
            parts.copies
                ? qPrintable(
                      QStringLiteral(" (TCP copy through 127.0.0.1:%1)").arg(cappedCopy.port))
                : "");
    std::printf("\n");
    std::fflush(stdout);
}

// Stops the proxies before the server they forward to, in the reverse of their start order.
Setup::~Setup() {
    cappedCopy.stop();
    capped.stop();
    copyProxy.stop();
    proxy.stop();
    server.stop();
}

// The direct link copies straight to the sink. For example, with copySink 40000 and copyProxy on
// 40001, the direct link is {server port, 40000, 40000} and the proxy link is {proxy port, 40001,
// 40000}.
QList<Link> Setup::links() const {
    QList<Link> links{
        {QStringLiteral("127.0.0.1"), server.port, copySink > 0 ? copySink : -1, copySink}};
    if (proxy.port > 0)
        links << Link{QStringLiteral("proxy %1 ms").arg(kDelayMs), proxy.port,
                      copyProxy.port > 0 ? copyProxy.port : -1, copySink};
    if (capped.port > 0)
        links << Link{QStringLiteral("proxy %1 ms, %2 Mbit shared").arg(kDelayMs).arg(kMbit),
                      capped.port, cappedCopy.port > 0 ? cappedCopy.port : -1, copySink};
    return links;
}

QString Setup::file(const QString& name) const {
    return QDir(server.data).filePath(name);
}

QString Setup::path(const QString& file, int port) const {
    // A port of 0 or below falls back to the server's own port.
    return serverPath(port > 0 ? port : server.port, file);
}

bool Setup::create(const QString& file) const {
    // True when the child returned any figures.
    return !runChild({QStringLiteral("create"), path(file)}, kChildTimeout).isEmpty();
}

// Warms the sources, then runs the child. "seconds" is dropped unless stored matches total
// exactly, so mbs then gives -1; for example, total 1000 and stored 990 leaves no seconds.
Figures copyOver(const Link& link, const QStringList& sources, qint64 total) {
    if (link.copyTarget <= 0) return {};
    for (const QString& source : sources)
        warmFile(source);
    const QStringList arguments{QStringLiteral("tcp-copy"), QString::number(link.copyTarget),
                                QString::number(link.copySink)};
    Figures f = runChild(arguments + sources, kChildTimeout);
    if (f.value(QStringLiteral("stored")).toLongLong() != total)
        f.remove(QStringLiteral("seconds"));
    return f;
}

double mbs(qint64 bytes, const Figures& f) {
    // For example, 50,000,000 bytes in 2 s gives 25.0. It gives -1 when seconds(f) is not
    // positive.
    return seconds(f) > 0 ? bytes / seconds(f) / 1e6 : -1.0;
}

} // namespace bench::remote
