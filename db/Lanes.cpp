/*
 * Runs each lane on a thread of its own, which makes its own connection and a read-only snapshot
 * transaction, then loops waiting on the lane's condition variable for a task, an end-of-read
 * request or a quit. tryStart() makes a lane on its first use and hands it a task under the lane's
 * mutex, marking it busy. The thread clears busy and stores any exception in failure, which wait()
 * returns once and resets. endReads() makes the thread roll back its transaction, and wait() also
 * blocks until that rollback is done.
 */
#include "db/Lanes.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Transaction.h"

namespace db {

// The thread is declared last, so it is destroyed first: jthread's destructor joins it while the
// mutex and condition variable still exist.
struct Lanes::Lane {
    std::mutex mutex;
    std::condition_variable changed;
    Task task;
    bool busy = false;
    bool quit = false;
    bool endRead = false;
    std::exception_ptr failure;
    std::jthread thread;

    explicit Lane(const QStringList& params) {
        thread = std::jthread([this, params] { run(params); });
    }

    // Quit is set before the thread is joined: run() never looks at a stop token, so without it
    // the join would block forever.
    ~Lane() { requestQuit(); }

    // Ends the lane once its task is done.
    void requestQuit() {
        {
            const std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
    }

    void run(const QStringList& params) {
        // Made here, so that this thread owns the attachment and everything on it.
        Connection connection;
        connection.setParams(params);
        Transaction transaction(connection, Transaction::Mode::SnapshotReadOnly);
        Context context{transaction, nullptr};
        for (;;) {
            Task next;
            bool end = false;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return quit || task || endRead; });
                end = endRead;
                // Quit alone ends the loop: a task or end request already handed over is served
                // first.
                if (!end && !task) break;
                if (!end) {
                    next = std::move(task);
                    // Set empty so that the wait predicate cannot take the moved-from function for
                    // a new task.
                    task = nullptr;
                }
            }
            if (end) {
                // Rolled back: nothing was written, and the lookup stays prepared.
                try {
                    transaction.rollback();
                } catch (const Error&) {
                    // The query belongs to the transaction, so it is dropped before the connection
                    // is let go.
                    context.query.reset();
                    transaction.forget();
                    connection.disconnect();
                }
                {
                    const std::lock_guard lock(mutex);
                    // Cleared only after the rollback, so a wait() blocked on endRead returns
                    // after the transaction has ended.
                    endRead = false;
                }
                changed.notify_all();
                continue;
            }
            std::exception_ptr error;
            try {
                // Runs without the lock, so tryStart() and wait() stay responsive meanwhile.
                next(context);
            } catch (const Error& e) {
                error = std::current_exception();
                context.query.reset();
                // The server cannot be reached to roll back, so the transaction is dropped
                // locally.
                if (e.isConnectionLost()) {
                    transaction.forget();
                    connection.disconnect();
                } else {
                    try {
                        transaction.rollback();
                    } catch (const Error&) {
                        transaction.forget();
                        connection.disconnect();
                    }
                }
            } catch (...) {
                error = std::current_exception();
                context.query.reset();
            }
            {
                const std::lock_guard lock(mutex);
                // Stored and busy cleared under one lock, so wait() sees the task's result
                // together with its end.
                failure = error;
                busy = false;
            }
            changed.notify_all();
        }
        context.query.reset();
        try {
            transaction.rollback();
        } catch (const Error&) {
            transaction.forget();
        }
        connection.disconnect();
    }
};

Lanes::Lanes(const QStringList& params, int count)
    : m_params(params), m_lanes(size_t(std::max(count, 0))) {}

Lanes::~Lanes() {
    // All asked at once, so that they detach side by side; each lane's thread is joined as it
    // goes.
    for (const auto& lane : m_lanes)
        if (lane) lane->requestQuit();
    // Destroying each lane joins its thread in turn.
    m_lanes.clear();
}

void Lanes::start(int i, Task task) {
    if (!tryStart(i, std::move(task)))
        throw Error(QStringLiteral("The extra attachment is still busy"));
}

bool Lanes::tryStart(int i, Task task) {
    // i must be in [0, count()); it is not checked.
    std::unique_ptr<Lane>& made = m_lanes[size_t(i)];
    if (!made) made = std::make_unique<Lane>(m_params);
    Lane& lane = *made;
    {
        const std::lock_guard lock(lane.mutex);
        // busy is cleared only by the lane's thread, so a second task before the first ends is
        // refused.
        if (lane.busy) return false;
        lane.busy = true;
        lane.failure = nullptr;
        lane.task = std::move(task);
    }
    lane.changed.notify_all();
    return true;
}

std::exception_ptr Lanes::wait(int i) {
    // A lane never started has nothing to wait for.
    if (!m_lanes[size_t(i)]) return nullptr;
    Lane& lane = *m_lanes[size_t(i)];
    std::unique_lock lock(lane.mutex);
    lane.changed.wait(lock, [&] { return !lane.busy && !lane.endRead; });
    return std::exchange(lane.failure, nullptr);
}

void Lanes::endReads() {
    for (const auto& made : m_lanes) {
        if (!made) continue;
        {
            const std::lock_guard lock(made->mutex);
            // Not checked against busy: the thread rolls back after its current task, and a task
            // queued alongside runs after the rollback.
            made->endRead = true;
        }
        made->changed.notify_all();
    }
}

void Lanes::detachAll() {
    for (int i = 0; i < count(); ++i) {
        if (!m_lanes[size_t(i)]) continue;
        wait(i);
        // Sent as a task so that the disconnect happens on the thread that owns the connection.
        start(i, [](Context& context) {
            context.query.reset();
            context.transaction.rollback();
            context.transaction.connection().disconnect();
        });
    }
    // Waited for only after all are started, so the lanes detach side by side.
    for (int i = 0; i < count(); ++i)
        wait(i);
}

} // namespace db
