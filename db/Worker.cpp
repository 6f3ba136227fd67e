#include "db/Worker.h"

#include "db/Connection.h"
#include "db/Error.h"

#include <QCoreApplication>
#include <QEvent>
#include <system_error>

namespace db {

#if defined(__SANITIZE_THREAD__)
// Qt's queue of posted events is behind locks that ThreadSanitizer cannot see in Debian's Qt:
// the hand-over is marked here.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

const QEvent::Type kTaskEvent = QEvent::Type(QEvent::registerEventType());

struct TaskEvent : QEvent {
    explicit TaskEvent(std::function<void()> run) : QEvent(kTaskEvent), task(std::move(run)) {}
    std::function<void()> task;
};

} // namespace

void Mailbox::post(std::function<void()> task) {
    auto* event = new TaskEvent(std::move(task));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
    // The queue itself is Qt's, under Qt's own lock, which ThreadSanitizer cannot see either:
    // the GUI thread's own posts would look like races with this one. Only Qt's code runs here.
    __tsan_ignore_thread_begin();
#endif
    QCoreApplication::postEvent(this, event);
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
}

bool Mailbox::event(QEvent* event) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#endif
    if (event->type() != kTaskEvent) return QObject::event(event);
    // Taken out first: the event is deleted by the caller, on this thread, after it ran.
    const std::function<void()> task = std::move(static_cast<TaskEvent*>(event)->task);
    task();
    return true;
}

Worker::Worker(Connection& connection, Role role) : m_connection(connection), m_role(role) {}

Worker::~Worker() {
    requestStop();
    wait();
}

void Worker::start(Job job, QObject* context, Done done) {
    if (m_running) throw Error(QStringLiteral("Another transfer is still running"));
    const bool owns = m_role == Role::Owner;
    if (owns) m_connection.checkThread();
    wait();
    const std::thread::id home = std::this_thread::get_id();
    QPointer<QObject> receiver(context);
    // Nobody owns the connection until the new thread takes it.
    if (owns) m_connection.m_owner = std::thread::id();
    {
        const std::lock_guard lock(m_mutex);
        m_jobRunning = true;
    }
    try {
        startThread(home, receiver, std::move(job), std::move(done));
    } catch (...) {
        // No thread: the connection stays the caller's and nothing runs.
        if (owns) m_connection.m_owner = home;
        const std::lock_guard lock(m_mutex);
        m_jobRunning = false;
        throw;
    }
    m_running = true;
}

void Worker::startThread(std::thread::id home, QPointer<QObject> receiver, Job job, Done done) {
    if (refuseThreads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    m_thread = std::jthread([this, home, receiver, job = std::move(job),
                             done = std::move(done)](std::stop_token stop) mutable {
        const bool owns = m_role == Role::Owner;
        (owns ? m_connection.m_owner : m_connection.m_beside) = std::this_thread::get_id();
        std::exception_ptr failure;
        try {
            job(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        // Handed back before the end is announced: whoever hears of it may use the connection.
        if (owns)
            m_connection.m_owner = home;
        else
            m_connection.m_beside = std::thread::id();
        {
            const std::lock_guard lock(m_mutex);
            m_jobRunning = false;
        }
        m_ended.notify_all();
        m_inbox.post([this, receiver, failure, done = std::move(done)] {
            m_running = false;
            wait();
            if (receiver) done(failure);
        });
    });
}

void Worker::requestStop() {
    m_thread.request_stop();
}

void Worker::wait() {
    if (m_thread.joinable()) m_thread.join();
}

void Worker::discardEnd() {
    wait();
    QCoreApplication::removePostedEvents(&m_inbox);
    m_running = false;
}

bool Worker::waitFor(int ms) {
    if (ms < 0) {
        wait();
        return true;
    }
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_jobRunning; });
}

} // namespace db
