/*
 * Hands out the pieces under one mutex and one condition variable: take() prefers a piece given
 * back, then the next fresh one, and makes the own reader wait while lanes still hold pieces;
 * giveBack, fail, finished and close() change that shared state and wake every waiter.
 */
#include "db/WorkQueue_p.h"

namespace db {

int WorkQueue::take(bool own, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_over || stop.stop_requested()) return -1;
        // With Returned::ToOwn a given-back piece waits for the own reader, so a lane skips it and
        // takes a fresh one.
        if ((own || m_returned == Returned::ToAnyone) && !m_givenBack.empty()) {
            const int piece = m_givenBack.back();
            m_givenBack.pop_back();
            return hand(piece, own);
        }
        if (m_next < m_count) return hand(m_next++, own);
        // A lane never waits here; the own reader waits only while m_held is above zero, since
        // once it is zero nothing can come back.
        if (!own || m_held == 0) return -1;
        m_changed.wait(lock, stop, [&] { return m_over || !m_givenBack.empty() || !m_held; });
    }
}

void WorkQueue::giveBack(int piece) {
    {
        const std::lock_guard lock(m_mutex);
        --m_held;
        m_givenBack.push_back(piece);
    }
    m_changed.notify_all();
}

void WorkQueue::fail(std::exception_ptr failure, bool own) {
    {
        const std::lock_guard lock(m_mutex);
        if (!own) --m_held;
        if (!m_failure) m_failure = failure;
        m_over = true;
    }
    m_changed.notify_all();
}

bool WorkQueue::isOver() const {
    const std::lock_guard lock(m_mutex);
    return m_over;
}

std::exception_ptr WorkQueue::close() {
    std::unique_lock lock(m_mutex);
    m_over = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_held == 0; });
    return m_failure;
}

int WorkQueue::hand(int piece, bool own) {
    if (!own) ++m_held;
    taken(piece);
    return piece;
}

} // namespace db
