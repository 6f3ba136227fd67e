#pragma once

#include <QtGlobal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP port on 127.0.0.1 where nothing ever answers. Listening, it never accepts: the kernel
// completes each handshake and then all is silent, as with a hung server. Not listening, the
// port stays bound (no one else takes it) and every connection to it is refused.
class SilentListener {
public:
    enum class Mode { Listen, Refuse };

    explicit SilentListener(Mode mode = Mode::Listen) {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(m_socket, any, sizeof address) != 0 ||
            (mode == Mode::Listen && ::listen(m_socket, SOMAXCONN) != 0) ||
            ::getsockname(m_socket, any, &length) != 0) {
            ::close(m_socket);
            m_socket = -1;
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_socket >= 0) ::close(m_socket);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when the socket could not be made.
    quint16 port() const { return m_port; }
    int socket() const { return m_socket; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};
