/*
 * Relays each connection accepted on a loopback port to the target port, holding every read for a
 * fixed delay before it is written on, with one thread running a poll loop. Each read becomes a
 * Chunk stamped with its due time and queued toward the opposite socket of its Link. Only a
 * queue's front chunk is sent, so bytes leave in the order they came. The poll timeout shrinks to
 * the earliest due chunk. A link whose side closes or fails is marked ended and destroyed, closing
 * both sockets and dropping what it still held.
 */
#include "common/SlowLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bytes read from one side, due on the other at a time.
struct Chunk {
    // Set to the time of the read plus the delay; sent counts the bytes already written, so a
    // partial send resumes where it stopped.
    Clock::time_point due;
    std::vector<char> bytes;
    size_t sent = 0;
};

struct Link {
    int fd[2] = {-1, -1};        // client, server
    std::deque<Chunk> toward[2]; // what waits to be written to fd[i]
    bool ended = false;
    // The links are held by unique_ptr, so erasing one closes its sockets exactly once.
    ~Link() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

} // namespace

SlowLink::SlowLink(uint16_t target, int delayMs) : m_target(target), m_delayMs(delayMs) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

// Unlike a cut, ending the relay closes links without a reset, when run returns and its links are
// destroyed.
SlowLink::~SlowLink() {
    m_stop = true;
    if (m_wake[1] >= 0) {
        const ssize_t n = ::write(m_wake[1], "x", 1);
        (void)n;
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

void SlowLink::run() {
    const auto delay = std::chrono::milliseconds(m_delayMs);
    std::vector<std::unique_ptr<Link>> links;
    std::vector<char> buffer(1 << 16);
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        // Until the next chunk is due, or a second.
        Clock::time_point wakeAt = now + std::chrono::seconds(1);
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (const auto& link : links)
            for (int side = 0; side < 2; ++side) {
                short events = POLLIN;
                const std::deque<Chunk>& queue = link->toward[side];
                if (!queue.empty()) {
                    if (queue.front().due <= now)
                        events |= POLLOUT;
                    else
                        wakeAt = std::min(wakeAt, queue.front().due);
                }
                fds.push_back({link->fd[side], events, 0});
            }
        // Rounded up so a wait of 0.3 ms becomes 1 ms and poll does not spin with 0 until the
        // chunk is due; it is never negative, since only chunks not yet due lower wakeAt.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        if (::poll(fds.data(), fds.size(), int(std::max<long long>(wait, 0))) < 0 && errno != EINTR)
            break;
        if (fds[1].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Taken before the accept, since a new link has no entries in fds this round.
        const size_t polled = links.size();
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connectTo(m_target) : -1;
            if (client >= 0 && server < 0) ::close(client);
            if (server >= 0) {
                auto link = std::make_unique<Link>();
                link->fd[0] = client;
                link->fd[1] = server;
                const int one = 1;
                for (int fd : link->fd) {
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                }
                links.push_back(std::move(link));
            }
        }
        // Time is read again after the poll: a chunk may have fallen due while waiting, yet it is
        // sent only once its side was polled for POLLOUT, next round.
        const Clock::time_point later = Clock::now();
        for (size_t i = 0; i < polled; ++i) {
            Link& link = *links[i];
            for (int side = 0; side < 2 && !link.ended; ++side) {
                const short revents = fds[2 + 2 * i + size_t(side)].revents;
                std::deque<Chunk>& queue = link.toward[side];
                while ((revents & POLLOUT) && !queue.empty() && queue.front().due <= later) {
                    Chunk& chunk = queue.front();
                    const ssize_t n = ::send(link.fd[side], chunk.bytes.data() + chunk.sent,
                                             chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
                    if (n < 0) {
                        if (errno != EAGAIN && errno != EINTR) link.ended = true;
                        break;
                    }
                    chunk.sent += size_t(n);
                    // A partial send stops here; the rest goes when the socket can take more.
                    if (chunk.sent < chunk.bytes.size()) break;
                    queue.pop_front();
                }
                if (link.ended || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(link.fd[side], buffer.data(), buffer.size(), 0);
                // With a delay of 50 ms, a request read at t reaches the server at t+50; an answer
                // read at t+60 reaches the client at t+110, twice the delay plus the server's
                // time.
                if (n > 0)
                    link.toward[1 - side].push_back(
                        {later + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    // One side went: the other is ended too, as a link that broke.
                    link.ended = true;
            }
        }
        // Ended links are dropped in one pass after all were handled, so the indices into fds stay
        // valid during the loop.
        links.erase(std::remove_if(links.begin(), links.end(),
                                   [](const std::unique_ptr<Link>& link) { return link->ended; }),
                    links.end());
    }
}
