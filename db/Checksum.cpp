/*
 * Computes a SHA-256 over added bytes in order: the first kInline bytes are hashed on the caller's
 * thread, later pieces are copied into a bounded queue that a worker thread drains, and hex() or
 * the destructor sets m_ending and joins that worker.
 */
#include "db/Checksum_p.h"

namespace db {

Sha256Feed::~Sha256Feed() {
    if (!m_thread.joinable()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void Sha256Feed::add(const char* data, qint64 size) {
    if (size <= 0) return;
    m_added += size;
    // The test is on the running total, so a piece that crosses the limit is queued whole: two
    // adds of 600 KiB hash the first here and queue the second.
    if (!m_thread.joinable() && m_added <= kInline) {
        m_hash.addData(QByteArrayView(data, size));
        return;
    }
    if (!m_thread.joinable()) m_thread = std::thread([this] { drain(); });
    std::unique_lock lock(m_mutex);
    // Bounded: a caller faster than the hash waits for it.
    m_changed.wait(lock, [&] { return m_queued < kMostQueued; });
    m_queue.emplace_back(data, size);
    m_queued += size;
    lock.unlock();
    m_changed.notify_all();
}

void Sha256Feed::drain() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_ending || !m_queue.empty(); });
        // Returns only when m_ending is set and the queue is empty, so every queued piece is
        // hashed before join() returns.
        if (m_queue.empty()) return;
        QByteArray piece = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        m_hash.addData(piece);
        lock.lock();
        m_queued -= piece.size();
        m_changed.notify_all();
    }
}

QByteArray Sha256Feed::hex() {
    if (m_thread.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    return m_hash.result().toHex();
}

} // namespace db
