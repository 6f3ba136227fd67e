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

// Writes all of it; false when the peer is gone.
bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

LinkCutter::LinkCutter(uint16_t target) : m_target(target) {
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
    for (int waited = 0; m_cutsDone == before && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LinkCutter::wake() {
    if (m_wake[1] < 0) return;
    const ssize_t n = ::write(m_wake[1], "x", 1);
    (void)n;
}

void LinkCutter::run() {
    struct Link {
        int client;
        int server;
    };
    std::vector<Link> links;
    auto cut = [&] {
        for (const Link& link : links) {
            // A reset, not a polite end: as a link that broke.
            const linger hard{1, 0};
            ::setsockopt(link.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(link.client);
            ::close(link.server);
            ++m_cuts;
        }
        links.clear();
    };
    std::vector<char> buffer(1 << 16);
    while (!m_stop) {
        if (m_cutNow.exchange(false)) {
            cut();
            ++m_cutsDone;
        }
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (const Link& link : links) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = connectTo(m_target);
                if (server < 0) {
                    ::close(client);
                } else {
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    links.push_back({client, server});
                }
            }
        }
        std::vector<size_t> ended;
        bool cutAfter = false;
        for (size_t i = 0; i < links.size() && !cutAfter; ++i) {
            const pollfd& fromClient = fds[2 + 2 * i];
            const pollfd& fromServer = fds[3 + 2 * i];
            bool gone = false;
            if (fromClient.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(links[i].client, buffer.data(), buffer.size(), 0);
                gone = n <= 0 || !writeAll(links[i].server, buffer.data(), n);
            }
            if (!gone && (fromServer.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(links[i].server, buffer.data(), buffer.size(), 0);
                if (n > 0 && m_dropNext.exchange(false))
                    cutAfter = true;
                else
                    gone = n <= 0 || !writeAll(links[i].client, buffer.data(), n);
            }
            if (gone) ended.push_back(i);
        }
        if (cutAfter) {
            cut();
            continue;
        }
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            ::close(links[*it].client);
            ::close(links[*it].server);
            links.erase(links.begin() + std::ptrdiff_t(*it));
        }
    }
    cut();
}
