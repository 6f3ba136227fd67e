#include "db/Worker.h"

#include "db/Connection.h"
#include "db/Error.h"

namespace db {

Worker::Worker(Connection& connection) : m_connection(connection) {}

Worker::~Worker() {
    requestStop();
    wait();
}

void Worker::start(Job job, QObject* context, Done done) {
    if (m_running) throw Error(QStringLiteral("Another transfer is still running"));
    m_connection.checkThread();
    wait();
    const std::thread::id home = std::this_thread::get_id();
    QPointer<QObject> receiver(context);
    m_running = true;
    // Nobody owns the connection until the new thread takes it.
    m_connection.m_owner = std::thread::id();
    m_thread = std::jthread([this, home, receiver, job = std::move(job),
                             done = std::move(done)](std::stop_token stop) mutable {
        m_connection.m_owner = std::this_thread::get_id();
        std::exception_ptr failure;
        try {
            job(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        // Handed back before the end is announced: whoever hears of it may use the connection.
        m_connection.m_owner = home;
        QMetaObject::invokeMethod(
            &m_inbox,
            [this, receiver, failure, done = std::move(done)] {
                m_running = false;
                wait();
                if (receiver) done(failure);
            },
            Qt::QueuedConnection);
    });
}

void Worker::requestStop() {
    m_thread.request_stop();
}

void Worker::wait() {
    if (m_thread.joinable()) m_thread.join();
}

} // namespace db
