#pragma once

// The SHA-256 of a stream of bytes, taken beside the transfer that carries them. Nothing outside
// db/ includes this.

#include <QByteArray>
#include <QCryptographicHash>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace db {

// Hashes what add() is given, in order. The first MiB is hashed at once; past it, the pieces
// are copied and hashed on a thread of its own, so that the hashing runs while the caller
// moves the next piece (Qt's SHA-256 does some 200 MB/s, no faster than a local transfer).
class Sha256Feed {
public:
    Sha256Feed() = default;
    ~Sha256Feed();
    Sha256Feed(const Sha256Feed&) = delete;
    Sha256Feed& operator=(const Sha256Feed&) = delete;

    void add(const char* data, qint64 size);
    // The SHA-256 of everything added, as 64 lower-case hex digits; waits for the thread.
    QByteArray hex();

private:
    void drain();

    static constexpr qint64 kInline = 1 << 20;
    static constexpr qint64 kMostQueued = 16 << 20;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_added = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace db
