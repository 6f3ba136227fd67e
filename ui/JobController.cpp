/*
 * Runs jobs against one db::Session on two workers. The main worker takes queued jobs one at a
 * time. The beside worker may run the queue's head while a main job that allows it is running.
 * Every start's end handler clears its state, announces the job unless abandoned, tries the next
 * one and emits busyChanged only when the busy state flips. A timer polls a transfer's progress
 * counters. feedList turns the title model's fetch and size requests into jobs, and showRows
 * applies a refresh's or a listing's rows.
 */
#include "ui/JobController.h"

#include "ui/Feedback.h"
#include "ui/TitleList.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <algorithm>

namespace ui {

namespace {

// Milliseconds between progress polls while a transfer runs.
constexpr int kProgressIntervalMs = 30;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Borrows the session; both workers share its connection, the second in the Beside role.
JobController::JobController(db::Session& session, QObject* parent)
    : QObject(parent), m_session(session), m_worker(session.connection()),
      m_besideWorker(session.connection(), db::Worker::Role::Beside) {
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &JobController::pollProgress);
}

// Builds a session from the given parts and owns it; the workers use the given connection.
JobController::JobController(db::Connection& connection, db::Transaction& transaction,
                             db::Query& query, db::Transaction* readTransaction,
                             db::Query* readQuery, QObject* parent)
    : QObject(parent), m_ownSession(std::make_unique<db::Session>(connection, transaction, query,
                                                                  readTransaction, readQuery)),
      m_session(*m_ownSession), m_worker(connection),
      m_besideWorker(connection, db::Worker::Role::Beside) {
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &JobController::pollProgress);
}

JobController::~JobController() {
    // Drops the queue and asks both workers to stop, then waits for both, beside first.
    abandon();
    m_besideWorker.wait();
    m_worker.wait();
}

// Tests the running job, then the beside job, then the queue in order; true at the first match.
bool JobController::any(const std::function<bool(const Job&)>& test) const {
    if (m_current && test(*m_current)) return true;
    if (m_besideJob && test(*m_besideJob)) return true;
    for (const auto& job : m_queue)
        if (test(*job)) return true;
    return false;
}

bool JobController::isBusy() const {
    return busyJob() != nullptr;
}

const Job* JobController::busyJob() const {
    // Returns the first job, in the same order as any, for which isUsers holds.
    if (m_current && m_current->isUsers()) return m_current.get();
    if (m_besideJob && m_besideJob->isUsers()) return m_besideJob.get();
    for (const auto& job : m_queue)
        if (job->isUsers()) return job.get();
    return nullptr;
}

void JobController::requestStop() {
    m_worker.requestStop();
}

void JobController::announce(Job& job, std::exception_ptr failure, bool beside) {
    job.end(failure);
    // Beside a transfer the transfer tells, or the next job, which meets it too.
    if (job.lostConnection() && !beside) emit connectionLost(job.lost());
    emit ended(job);
}

void JobController::announceDropped(Job& job) {
    job.drop();
    emit ended(job);
}

bool JobController::dropWaiting() {
    // Only queued jobs that are both isUsers and isStoppable are dropped; running jobs are
    // untouched. They are removed from the queue before any is announced, so handlers of ended
    // already see the queue without them.
    std::vector<std::shared_ptr<Job>> dropped;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if ((*it)->isUsers() && (*it)->isStoppable()) {
            dropped.push_back(std::move(*it));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (dropped.empty()) return false;
    for (const auto& job : dropped)
        announceDropped(*job);
    // busyChanged is emitted only when busyness differs from the last value sent, and m_wasBusy
    // records the new value.
    if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
    return true;
}

void JobController::abandon() {
    // While set, end handlers announce nothing and mailbox tasks do not run. Queued jobs vanish
    // unannounced. enqueue clears the flag.
    m_abandoned = true;
    m_queue.clear();
    m_progressTimer.stop();
    m_worker.requestStop();
    m_besideWorker.requestStop();
}

bool JobController::waitFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    if (!m_besideWorker.waitFor(ms)) return false;
    // Both waits share one budget: with ms 1000, if the beside worker takes 300, the main worker
    // gets at most 700. A negative ms waits without limit.
    return m_worker.waitFor(ms < 0 ? -1 : std::max<int>(0, ms - int(clock.elapsed())));
}

bool JobController::shutdown(int ms) {
    QElapsedTimer clock;
    clock.start();
    auto left = [&] { return ms < 0 ? -1 : std::max<int>(0, ms - int(clock.elapsed())); };
    abandon();
    // Returns false, with the workers still busy, if either fails to end within the time left.
    if (!m_besideWorker.waitFor(left()) || !m_worker.waitFor(left())) return false;
    // The state the end handlers would reset is reset here.
    m_besideWorker.discardEnd();
    m_besideRunning = false;
    m_besideJob.reset();
    m_worker.discardEnd();
    m_running = false;
    m_current.reset();
    // The writers' attachments end on the worker too, never on this thread.
    if (!m_session.needsEnd()) {
        // The worker is idle: the lanes detach here, within the time given, not at the end.
        m_session.detachLanes();
        return true;
    }
    // The last calls into the engine, like every other, on the worker.
    m_worker.start([this](std::stop_token) { m_session.end(); }, nullptr,
                   [](std::exception_ptr) {});
    if (!m_worker.waitFor(left())) return false;
    m_worker.discardEnd();
    return true;
}

void JobController::enqueue(std::shared_ptr<Job> job) {
    m_abandoned = false;
    // Queued list jobs are dropped and announced before the new job is queued, so the new job is
    // never among them.
    if (job->dropsListJobs()) dropListJobs();
    // The list's fetching gives way to what the user asked for.
    if (job->isUsers() && m_current && !m_current->isUsers()) m_worker.requestStop();
    // A job that reads the list anew stops a running job on either worker that gives way to a
    // refresh.
    if (job->readsListAnew() && m_current && m_current->givesWayToRefresh()) m_worker.requestStop();
    if (job->readsListAnew() && m_besideJob && m_besideJob->givesWayToRefresh())
        m_besideWorker.requestStop();
    m_queue.push_back(std::move(job));
    // May start the new job at once, on either worker.
    startNext();
    if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
}

void JobController::dropListJobs() {
    // A running job on the main worker is asked to stop unless it is isUsers.
    if (m_current && !m_current->isUsers()) m_worker.requestStop();
    // Beside a transfer only the list's own reads: a copy for playing goes on.
    if (m_besideJob && m_besideJob->givesWayToFilter()) m_besideWorker.requestStop();
    std::vector<std::shared_ptr<Job>> dropped;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if ((*it)->givesWayToFilter()) {
            dropped.push_back(std::move(*it));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    // The list hears of them, so that it may ask again.
    for (const auto& job : dropped)
        announceDropped(*job);
}

void JobController::startNext() {
    // While the main worker is busy, only a beside start can be tried.
    if (m_running) {
        startBeside();
        return;
    }
    // The queue goes on once what ran beside the transfer has ended too.
    if (m_besideRunning || m_queue.empty()) return;
    std::shared_ptr<Job> job = std::move(m_queue.front());
    m_queue.pop_front();
    m_current = job;
    // The counters and file list are cleared before the worker starts, so a poll never shows the
    // previous job's figures.
    m_progress.done = 0;
    m_progress.total = 0;
    m_progress.file = 0;
    m_files.clear();
    m_startedAt = nowMs();
    if (job->isTransfer()) {
        m_progressTimer.start();
        // With no delay, the first progress is emitted now rather than after a timer tick.
        if (progressDelayMs <= 0) pollProgress();
    }
    m_running = true;
    // Beside jobs are allowed only if this job lets them and the session reads beside; onEnd
    // closes this again.
    m_besideOpen = job->letsJobsBeside(m_session) && m_session.readsBeside();
    // Read by the job on the worker; set here, before it starts.
    m_session.sideRangeBytes = sideRangeBytes;
    m_session.sideMinRoundTripNs = sideMinRoundTripNs;
    m_session.partMinBytes = partMinBytes;
    m_session.partMinRoundTripNs = partMinRoundTripNs;
    const auto onEnd = [this, job](std::exception_ptr failure) {
        // m_running is cleared before startNext, so the queue can advance from within this
        // handler.
        m_running = false;
        m_besideOpen = false;
        m_current.reset();
        m_progressTimer.stop();
        if (!m_abandoned) announce(*job, failure);
        startNext();
        if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
    };
    try {
        m_worker.start(
            [this, job](std::stop_token stop) {
                // The guard lets a posted task see whether the controller still exists when the
                // mailbox runs it.
                QPointer<JobController> self(this);
                JobContext context{m_session, m_progress,
                                   [this, self](std::function<void()> task) {
                                       m_mailbox.post([self, task = std::move(task)] {
                                           if (self && !self->m_abandoned) task();
                                       });
                                   },
                                   [this, self](const QStringList& files) {
                                       m_mailbox.post([self, files] {
                                           if (self) self->m_files = files;
                                       });
                                   }};
                m_session.work([&] { job->run(context, stop); }, job->lostFlag());
            },
            this, onEnd);
        // Once the main job has started, a queue head that runs beside can start with it.
        startBeside();
    } catch (...) {
        // No thread for it: the job ends here, failed, and the next one is tried.
        m_running = false;
        m_besideOpen = false;
        m_current.reset();
        m_progressTimer.stop();
        // Announced through the event loop, so ended and the next start do not happen inside the
        // caller of startNext.
        QMetaObject::invokeMethod(
            this,
            [this, job, failure = std::current_exception()] {
                if (!m_abandoned) announce(*job, failure);
                startNext();
                if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
            },
            Qt::QueuedConnection);
    }
}

void JobController::startBeside() {
    // Only the head of the queue, so that the jobs still end in the order they were sent.
    if (!m_besideOpen || m_besideRunning || m_queue.empty() || !m_queue.front()->runsBeside())
        return;
    std::shared_ptr<Job> job = std::move(m_queue.front());
    m_queue.pop_front();
    m_besideJob = job;
    m_besideRunning = true;
    const auto onEnd = [this, job](std::exception_ptr failure) {
        m_besideRunning = false;
        m_besideJob.reset();
        // Passing beside as true keeps connectionLost from being emitted for this job.
        if (!m_abandoned) announce(*job, failure, true);
        startNext();
        if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
    };
    try {
        m_besideWorker.start(
            [this, job](std::stop_token stop) {
                QPointer<JobController> self(this);
                JobContext context{m_session, m_besideProgress,
                                   [this, self](std::function<void()> task) {
                                       m_mailbox.post([self, task = std::move(task)] {
                                           if (self && !self->m_abandoned) task();
                                       });
                                   },
                                   [](const QStringList&) {}};
                m_session.workBeside([&] { job->run(context, stop); }, job->lostFlag());
            },
            this, onEnd);
    } catch (...) {
        // No thread for it: it ends here, failed.
        m_besideRunning = false;
        m_besideJob.reset();
        QMetaObject::invokeMethod(
            this,
            [this, job, failure = std::current_exception()] {
                if (!m_abandoned) announce(*job, failure, true);
                startNext();
                if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
            },
            Qt::QueuedConnection);
    }
}

void JobController::pollProgress() {
    // Nothing is emitted until progressDelayMs has passed since the job started.
    if (nowMs() - m_startedAt < progressDelayMs) return;
    emit progressChanged(m_progress.done.load(std::memory_order_relaxed),
                         m_progress.total.load(std::memory_order_relaxed),
                         m_progress.file.load(std::memory_order_relaxed), m_files);
}

void feedList(TitleModel& model, JobController& jobs) {
    // Each request becomes a FetchJob for that many rows. Parts stream into the model through
    // onRows only while the model exists.
    QObject::connect(&model, &TitleModel::fetchRequested, &jobs, [&model, &jobs](int rows) {
        auto job = std::make_unique<FetchJob>(rows);
        QPointer<TitleModel> list(&model);
        job->onRows = [list](const db::TitleRows& part, bool atEnd) {
            if (list) list->appendRows(part, atEnd);
        };
        jobs.start(std::move(job), &model, [&model](const ListResult& result) {
            // A cursor that failed once yields nothing more.
            model.appendRows(result.rows, result.atEnd || result.failure);
            model.fetchEnded();
            if (!result.failure) return;
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                model.setLastError(errorBoxText(errorMessage(e)));
            } catch (const std::exception& e) {
                model.setLastError(QString::fromUtf8(e.what()));
            }
        });
    });
    QObject::connect(&model, &TitleModel::sizeRequested, &jobs,
                     [&model, &jobs](qint64 id, db::BlobId file) {
                         // The size is set only on success; a failed request leaves the row as it
                         // was.
                         jobs.start(std::make_unique<SizeJob>(id, file), &model,
                                    [&model](const SizeResult& result) {
                                        if (!result.failure) model.setSize(result.id, result.size);
                                    });
                     });
}

void showRows(TitleModel& model, const RefreshResult& result) {
    // A failed refresh empties the list; otherwise the rows replace it, with the header and held
    // values.
    if (result.failure)
        model.clear();
    else
        model.refreshRows(std::move(result.rows), result.atEnd, result.header, result.held);
}

void showRows(TitleModel& model, const ListResult& result) {
    // A failed listing empties the list; otherwise the rows and header reset it.
    if (result.failure)
        model.clear();
    else
        model.resetRows(std::move(result.rows), result.atEnd, result.header);
}

} // namespace ui
