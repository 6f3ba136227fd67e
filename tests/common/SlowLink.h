#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A TCP relay on 127.0.0.1 in front of a server's port, on a thread of its own, that holds
// every byte for a while in each direction: a link with a round trip of twice the delay, as
// to a server far away. Order is kept within a connection.
class SlowLink {
public:
    SlowLink(uint16_t target, int delayMs);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // 0 when it could not listen.
    uint16_t port() const { return m_port; }

private:
    void run();

    uint16_t m_target;
    int m_delayMs;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
