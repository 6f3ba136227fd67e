#pragma once

#include <QStringList>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace db {

class Query;
class Transaction;

// Extra attachments to one database, each living on a thread of its own, so that several
// requests can be on the way to a server at once: one attachment answers one request at a
// time, and over a slow link each waits a round trip. A lane attaches on its first task, with
// the parameters given (its thread is made then too), and stays attached. It reads in a
// read-only snapshot transaction of its own, started by its task and kept across the tasks of
// one save until endReads(): what it saw stays there for the whole save, whatever others
// delete and garbage collection frees meanwhile, and between saves it holds back nothing. A task
// that fails ends it; a lane whose attachment was lost lets go of it and attaches afresh on its
// next task.
class Lanes {
public:
    // What a task works with: the lane's transaction and a query it may keep prepared for the
    // next task (dropped with the transaction).
    struct Context {
        Transaction& transaction;
        std::unique_ptr<Query> query;
    };
    using Task = std::function<void(Context&)>;
    // With the save's own attachment, 16 requests on the way: measured over a 20 ms round
    // trip, about 32 MB/s in 65,535-byte segments (12 carried 25 MB/s).
    static constexpr int defaultCount = 15;

    Lanes(const QStringList& params, int count);
    // Waits for the tasks under way, then detaches every lane.
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    int count() const { return int(m_lanes.size()); }

    // Runs task on lane i; the lane must be idle (wait() for it first).
    void start(int i, Task task);
    // Runs task on lane i if it is idle; whether it does.
    bool tryStart(int i, Task task);
    // Waits for lane i's task to end, and its transaction when endReads() asked: the task's
    // exception, or null.
    std::exception_ptr wait(int i);
    // Ends each lane's transaction once its task is over, without waiting for it; a task
    // started afterwards runs after that.
    void endReads();
    // Detaches every idle lane (on its thread); the next task attaches again.
    void detachAll();

private:
    struct Lane;
    QStringList m_params;
    std::vector<std::unique_ptr<Lane>> m_lanes; // null until a lane's first task
};

} // namespace db
