#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace db {

class Connection;

// Runs functions on the thread it lives in, sent from any thread. Each goes in an event made by
// the sender and deleted by the receiving thread, so that the sender touches nothing of it once
// it is sent: a queued call's functor can be freed by the sending thread after the receiver
// ran it, behind Qt's own reference count, which ThreadSanitizer cannot follow.
class Mailbox : public QObject {
public:
    using QObject::QObject;
    void post(std::function<void()> task);

protected:
    bool event(QEvent* event) override;
};

// Runs one job at a time on a thread of its own, with a connection handed to it: while the job
// runs the connection belongs to the worker's thread (see Connection), afterwards it is handed
// back to the thread that started the job, and then that thread's event loop delivers the end.
// Destroying the worker asks a running job to stop and waits for it; declare the worker after
// the connection and everything on it, so that it goes first.
class Worker {
public:
    using Job = std::function<void(std::stop_token)>;
    // Called on the starting thread; the job's exception, or null when it returned.
    using Done = std::function<void(std::exception_ptr)>;

    // Owner: the job's thread owns the connection while it runs. Beside: the job shares it with
    // the owner's job running meanwhile (see Connection); the starting thread need not own it.
    enum class Role { Owner, Beside };
    explicit Worker(Connection& connection, Role role = Role::Owner);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts job; done runs later through the starting thread's event loop, unless context is
    // gone by then. Throws when a job is still running.
    void start(Job job, QObject* context, Done done);
    // From start() until done has been called.
    bool isRunning() const { return m_running; }
    // Asks the running job to stop at its next check.
    void requestStop();
    // Blocks until the running job has ended; done is still delivered through the event loop.
    void wait();
    // Blocks at most ms milliseconds (forever when negative); whether no job runs any more.
    bool waitFor(int ms);
    // Waits for the running job and drops its end undelivered: the worker is free at once.
    void discardEnd();

    // Tests: start() fails as when the system can make no more threads.
    static inline std::atomic<bool> refuseThreads{false};

private:
    void startThread(std::thread::id home, QPointer<QObject> receiver, Job job, Done done);

    Connection& m_connection;
    Role m_role;
    Mailbox m_inbox; // where ends arrive; gone with the worker, and so are ends not delivered
    std::jthread m_thread;
    bool m_running = false;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_jobRunning = false; // on the worker's side: from the thread's start to its job's end
};

} // namespace db
