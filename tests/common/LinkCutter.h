#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 in front of a server's port, on a thread of its own, that can cut
// every link it carries: at once, or right after the server answered, with that answer lost
// (the server did the work; the client never hears of it). New connections go on being relayed.
class LinkCutter {
public:
    explicit LinkCutter(uint16_t target);
    ~LinkCutter();
    LinkCutter(const LinkCutter&) = delete;
    LinkCutter& operator=(const LinkCutter&) = delete;

    // 0 when it could not listen.
    uint16_t port() const { return m_port; }
    // Ends every link, and returns once they are.
    void cutAll();
    // The next bytes the server sends on any link are dropped, and then every link is ended.
    void dropNextAnswer() { m_dropNext = true; }
    // While set, a new connection is ended as soon as it comes: the server is out of reach.
    void setRefusing(bool refusing) { m_refusing = refusing; }
    // How many links were ended by a cut.
    int cuts() const { return m_cuts; }

private:
    void run();
    void wake();

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cutNow{false};
    std::atomic<bool> m_dropNext{false};
    std::atomic<bool> m_refusing{false};
    std::atomic<int> m_cuts{0};
    std::atomic<int> m_cutsDone{0}; // the cuts asked for by cutAll and made
    std::thread m_thread;
};
