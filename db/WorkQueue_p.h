#pragma once

// Private to db/ and its tests.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <vector>

namespace db {

// The pieces of one save or export (0 to count - 1) and who reads which: the own reader (the
// caller's transaction) and lanes each take the next; a lane may give one back for another
// reader. The own reader waits for the end while lanes hold pieces, since one may come back.
// The first failure counts and ends the work for every reader; close() ends it and waits until
// no lane holds a piece, so that none writes into a target afterwards; a lane that comes late
// finds it over. A plan built on it keeps what it learns of the pieces under the same lock.
class WorkQueue {
public:
    // Who takes a piece given back: any reader, or only the own one.
    enum class Returned { ToAnyone, ToOwn };

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    int count() const { return m_count; }

    // The next piece, or -1. A lane gets -1 once none is left; the own reader waits while lanes
    // hold some (one may come back) and gets -1 when all are done, the work failed or stop was
    // requested.
    int take(bool own, std::stop_token stop);

    // A lane could not do its piece: another reader takes it.
    void giveBack(int piece);

    // Ends the work for every reader with this failure (the first one counts).
    void fail(std::exception_ptr failure, bool own);

    bool isOver() const;

    // Called by the own reader before it lets go of the target: no lane writes into it
    // afterwards. Returns the failure, if any.
    std::exception_ptr close();

protected:
    WorkQueue(int count, Returned returned) : m_count(count), m_returned(returned) {}
    virtual ~WorkQueue() = default;

    // A reader is done with its piece; record, run under the lock first, keeps what the plan
    // learnt of it.
    template <class Record> void finished(bool own, const Record& record) {
        {
            const std::lock_guard lock(m_mutex);
            if (!own) --m_held;
            record();
        }
        m_changed.notify_all();
    }

    // Run under the lock as a piece is handed out.
    virtual void taken(int /*piece*/) {}

    mutable std::mutex m_mutex;

private:
    int hand(int piece, bool own);

    const int m_count;
    const Returned m_returned;
    std::condition_variable_any m_changed;
    std::vector<int> m_givenBack;
    int m_next = 0;
    int m_held = 0; // pieces lanes are doing
    bool m_over = false;
    std::exception_ptr m_failure;
};

} // namespace db
