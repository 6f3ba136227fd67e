/*
 * Relays each connection accepted on a loopback port to the target port, with one thread running a
 * poll loop over the listener, a wake pipe and both sockets of every link. Other threads steer
 * that loop only through atomic flags plus a byte written to the pipe, which ends a poll early.
 * cutAll sets a flag and waits for the loop to count the cut done, dropNextAnswer arms a one-shot
 * drop, and setRefusing is read at each accept. A cut closes both sockets of every link, the
 * client's with a reset.
 */
#include "common/LinkCutter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

LinkCutter::LinkCutter(uint16_t target) : m_target(target) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel pick a free port, read back through getsockname; on any failure the
    // constructor returns with m_port still 0 and no thread, and the destructor closes only what
    // was opened.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

LinkCutter::~LinkCutter() {
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

void LinkCutter::cutAll() {
    if (!m_thread.joinable()) return;
    const int before = m_cutsDone;
    m_cutNow = true;
    wake();
    // Checks the counter every millisecond and gives up after 10000 rounds, at least ten seconds,
    // if the loop never gets there.
    for (int waited = 0; m_cutsDone == before && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LinkCutter::wake() {
    // The pipe is non-blocking: when it is full the write fails, but the loop is then already due
    // to wake.
    if (m_wake[1] < 0) return;
    const ssize_t n = ::write(m_wake[1], "x", 1);
    (void)n;
}

void LinkCutter::run() {
    // Sockets that never block: what a side cannot take yet waits in its link, and its other
    // side is not read meanwhile, so one slow peer holds up only its own link.
    struct Link {
        int fd[2];                // client, server
        std::vector<char> out[2]; // bytes waiting to be written to fd[i]
    };
    std::vector<Link> links;
    const auto closeLink = [](Link& link) {
        for (int fd : link.fd)
            ::close(fd);
    };
    auto cut = [&] {
        for (Link& link : links) {
            // A reset, not a polite end: as a link that broke.
            const linger hard{1, 0};
            ::setsockopt(link.fd[0], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            closeLink(link);
            ++m_cuts;
        }
        links.clear();
    };
    std::vector<char> buffer(1 << 16);
    while (!m_stop) {
        // Only cuts asked for by cutAll advance m_cutsDone; the cut after a dropped answer adds to
        // m_cuts alone.
        if (m_cutNow.exchange(false)) {
            cut();
            ++m_cutsDone;
        }
        // The listener sits at 0 and the wake pipe at 1, then two entries per link, client then
        // server, so link i side s is at 2 + 2i + s: with two links, the second link's server is
        // fds[5].
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (const Link& link : links)
            for (int side = 0; side < 2; ++side) {
                short events = 0;
                if (link.out[1 - side].empty()) events |= POLLIN; // its bytes have somewhere to go
                if (!link.out[side].empty()) events |= POLLOUT;
                fds.push_back({link.fd[side], events, 0});
            }
        // A one-second timeout lets m_stop be seen even without a wake; a failed poll other than
        // an interrupt ends the loop, and with it every link.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        // A cut asked for during the poll goes first: back at the top, before any accept or relay,
        // so no more bytes pass on links about to be cut.
        if (m_cutNow) continue;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && m_refusing) {
                ::close(client);
            } else if (client >= 0) {
                const int server = connectTo(m_target);
                if (server < 0) {
                    ::close(client);
                } else {
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    for (int fd : {client, server})
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                    // Polled from the next round on.
                    links.push_back({{client, server}, {}});
                }
            }
        }
        bool cutAfter = false;
        std::vector<size_t> ended;
        // Counts only the links that were polled; one accepted just above has no entries in fds
        // until the next round.
        const size_t polled = (fds.size() - 2) / 2;
        for (size_t i = 0; i < polled && !cutAfter; ++i) {
            Link& link = links[i];
            bool gone = false;
            for (int side = 0; side < 2 && !gone; ++side) {
                const short revents = fds[2 + 2 * i + size_t(side)].revents;
                std::vector<char>& pending = link.out[side];
                if ((revents & POLLOUT) && !pending.empty()) {
                    const ssize_t n =
                        ::send(link.fd[side], pending.data(), pending.size(), MSG_NOSIGNAL);
                    if (n > 0)
                        pending.erase(pending.begin(), pending.begin() + n);
                    else if (n < 0 && errno != EAGAIN && errno != EINTR)
                        gone = true;
                }
                if (!gone && (revents & (POLLIN | POLLHUP | POLLERR)) &&
                    link.out[1 - side].empty()) {
                    const ssize_t n = ::recv(link.fd[side], buffer.data(), buffer.size(), 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        gone = true;
                    } else if (n > 0) {
                        // Only bytes from the server side count as an answer; the flag is taken
                        // once, and the bytes read are discarded with every link.
                        if (side == 1 && m_dropNext.exchange(false)) {
                            cutAfter = true;
                            break;
                        }
                        link.out[1 - side].assign(buffer.data(), buffer.data() + n);
                    }
                }
            }
            if (gone) ended.push_back(i);
        }
        // The cut closes every link, those just marked gone included, so the erase below is
        // skipped.
        if (cutAfter) {
            cut();
            continue;
        }
        // Erased from the highest index down, so the indices still to erase stay valid.
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            closeLink(links[*it]);
            links.erase(links.begin() + std::ptrdiff_t(*it));
        }
    }
    // On leaving the loop, through stop or a failed poll, every remaining link is reset.
    cut();
}
