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

constexpr int kProgressIntervalMs = 30;
static_assert(JobController::refreshFirst == TitleModel::batch);

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// What a read of the list brought goes into the job's result, also when it failed part way: a
// fetch's rows before the failure still reach the list.
auto listInto(db::ListRows& list, JobResult& result) {
    return qScopeGuard([&list, &result] {
        result.rows = std::move(list.rows);
        result.atEnd = list.atEnd;
        result.header = list.header;
    });
}

// Likewise a store's or a drop's: the files it tried are offered again should the attachment go.
auto storeInto(db::StoreRun& run, JobResult& result) {
    return qScopeGuard([&run, &result] {
        result.outcome = run.outcome;
        result.files = run.files;
        result.failures = std::move(run.failures);
        result.unlisted = run.unlisted;
        result.stored = run.stored;
        result.storedFiles = run.storedFiles;
    });
}

} // namespace

bool isUsersJob(JobKind kind) {
    switch (kind) {
    case JobKind::Open:
    case JobKind::Fetch:
    case JobKind::Refresh:
    case JobKind::Filter:
    case JobKind::Count:
    case JobKind::Size:
    case JobKind::Settle:
    // It goes on while the sound plays; what the user asks for next ends both.
    case JobKind::CopyToPlay:
        return false;
    default:
        return true;
    }
}

JobController::JobController(db::Session& session, QObject* parent)
    : QObject(parent), m_session(session), m_worker(session.connection()) {
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &JobController::pollProgress);
}

JobController::JobController(db::Connection& connection, db::Transaction& transaction,
                             db::Query& query, db::Transaction* readTransaction,
                             db::Query* readQuery, QObject* parent)
    : QObject(parent), m_ownSession(std::make_unique<db::Session>(connection, transaction, query,
                                                                  readTransaction, readQuery)),
      m_session(*m_ownSession), m_worker(connection) {
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &JobController::pollProgress);
}

JobController::~JobController() {
    abandon();
    m_worker.wait();
}

bool JobController::isBusy() const {
    if (m_current && isUsersJob(*m_current)) return true;
    for (const Job& job : m_queue)
        if (isUsersJob(job.kind)) return true;
    return false;
}

std::optional<JobKind> JobController::busyKind() const {
    if (m_current && isUsersJob(*m_current)) return m_current;
    for (const Job& job : m_queue)
        if (isUsersJob(job.kind)) return job.kind;
    return std::nullopt;
}

bool JobController::has(JobKind kind) const {
    if (m_current == kind) return true;
    for (const Job& job : m_queue)
        if (job.kind == kind) return true;
    return false;
}

void JobController::requestStop() {
    m_worker.requestStop();
}

bool JobController::dropWaiting() {
    std::vector<JobKind> dropped;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (isUsersJob(it->kind) && it->kind != JobKind::Commit) {
            dropped.push_back(it->kind);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (dropped.empty()) return false;
    for (JobKind kind : dropped) {
        JobResult result;
        result.kind = kind;
        result.outcome = db::Outcome::Cancelled;
        emit finished(result);
    }
    if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
    return true;
}

void JobController::abandon() {
    m_abandoned = true;
    m_queue.clear();
    m_progressTimer.stop();
    m_worker.requestStop();
}

bool JobController::waitFor(int ms) {
    return m_worker.waitFor(ms);
}

bool JobController::shutdown(int ms) {
    QElapsedTimer clock;
    clock.start();
    auto left = [&] { return ms < 0 ? -1 : std::max<int>(0, ms - int(clock.elapsed())); };
    abandon();
    if (!m_worker.waitFor(left())) return false;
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

void JobController::enqueue(JobKind kind, Body body) {
    m_abandoned = false;
    // The list's fetching gives way to what the user asked for.
    if (isUsersJob(kind) && m_current && !isUsersJob(*m_current)) m_worker.requestStop();
    m_queue.push_back({kind, std::move(body)});
    if (!m_running) startNext();
    if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
}

void JobController::startNext() {
    if (m_running || m_queue.empty()) return;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    m_current = job.kind;
    m_result = std::make_shared<JobResult>();
    m_result->kind = job.kind;
    m_progress.done = 0;
    m_progress.total = 0;
    m_progress.file = 0;
    m_files.clear();
    m_startedAt = nowMs();
    const bool transfer = job.kind == JobKind::Store || job.kind == JobKind::Drop ||
                          job.kind == JobKind::Save || job.kind == JobKind::Export;
    if (transfer) {
        m_progressTimer.start();
        if (progressDelayMs <= 0) pollProgress();
    }
    m_running = true;
    // Read by the job on the worker; set here, before it starts.
    m_session.sideRangeBytes = sideRangeBytes;
    m_session.sideMinRoundTripNs = sideMinRoundTripNs;
    std::shared_ptr<JobResult> result = m_result;
    try {
        m_worker.start(
            [this, body = std::move(job.body), result](std::stop_token stop) {
                m_session.work([&] { body(stop, *result); }, result->connectionLost);
            },
            this,
            [this, result](std::exception_ptr failure) {
                m_running = false;
                m_current.reset();
                m_progressTimer.stop();
                result->failure = failure;
                if (!m_abandoned) emit finished(*result);
                startNext();
                if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
            });
    } catch (...) {
        // No thread for it: the job ends here, failed, and the next one is tried.
        m_running = false;
        m_current.reset();
        m_progressTimer.stop();
        result->failure = std::current_exception();
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                if (!m_abandoned) emit finished(*result);
                startNext();
                if (isBusy() != m_wasBusy) emit busyChanged(m_wasBusy = isBusy());
            },
            Qt::QueuedConnection);
    }
}

void JobController::pollProgress() {
    if (nowMs() - m_startedAt < progressDelayMs) return;
    emit progressChanged(m_progress.done.load(std::memory_order_relaxed),
                         m_progress.total.load(std::memory_order_relaxed),
                         m_progress.file.load(std::memory_order_relaxed), m_files);
}

void JobController::open(int rows, const QString& filter) {
    enqueue(JobKind::Open, [this, rows, filter](std::stop_token, JobResult& result) {
        result.filter = filter;
        db::ListRows list;
        auto hand = listInto(list, result);
        m_session.open(rows, filter, list, &result.holder);
    });
    // After the first rows, which it does not hold up.
    enqueue(JobKind::Settle,
            [this](std::stop_token, JobResult& result) { result.settled = m_session.settle(); });
}

void JobController::fetch(int rows) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Fetch, [this, self, rows](std::stop_token stop, JobResult& result) {
        db::ListRows list;
        auto hand = listInto(list, result);
        m_session.fetch(rows, list, stop, [this, self](db::TitleRows&& part, bool atEnd) {
            m_mailbox.post([self, part = std::move(part), atEnd] {
                if (self && !self->m_abandoned) emit self->rowsArrived(part, atEnd);
            });
        });
    });
}

void JobController::refresh(int rows, int first) {
    // The list is read again from its start: what a fetch would still add to it is not needed.
    if (m_current == JobKind::Fetch) m_worker.requestStop();
    const int now = std::min(std::max(rows, 1), std::max(first, 1));
    enqueue(JobKind::Refresh, [this, rows, now](std::stop_token stop, JobResult& result) {
        result.held = rows;
        db::ListRows list;
        auto hand = listInto(list, result);
        m_session.refresh(now, now, list, stop);
    });
}

void JobController::dropListJobs() {
    if (m_current && !isUsersJob(*m_current)) m_worker.requestStop();
    std::vector<JobKind> dropped;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        const JobKind kind = it->kind;
        if (kind == JobKind::Filter || kind == JobKind::Count || kind == JobKind::Fetch) {
            dropped.push_back(kind);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    // The list hears of them, so that it may ask again.
    for (JobKind kind : dropped) {
        JobResult result;
        result.kind = kind;
        result.outcome = db::Outcome::Cancelled;
        emit finished(result);
    }
}

void JobController::filter(const QString& text, int rows) {
    dropListJobs();
    enqueue(JobKind::Filter, [this, text, rows](std::stop_token, JobResult& result) {
        result.filter = text;
        db::ListRows list;
        auto hand = listInto(list, result);
        m_session.filter(text, rows, list);
    });
}

void JobController::count(const QString& text) {
    enqueue(JobKind::Count, [this, text](std::stop_token, JobResult& result) {
        result.filter = text;
        result.size = m_session.count(text);
    });
}

void JobController::blobSize(qint64 id, db::BlobId file) {
    enqueue(JobKind::Size, [this, id, file](std::stop_token, JobResult& result) {
        result.id = id;
        result.size = m_session.blobSize(id, file);
    });
}

void JobController::store(const QString& path) {
    enqueue(JobKind::Store, [this, path](std::stop_token stop, JobResult& result) {
        db::StoreRun run;
        auto hand = storeInto(run, result);
        m_session.store(path, run, stop, &m_progress);
    });
}

void JobController::drop(const QStringList& paths) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Drop, [this, self, paths](std::stop_token stop, JobResult& result) {
        db::StoreRun run;
        auto hand = storeInto(run, result);
        m_session.drop(paths, run, stop, &m_progress, [this, self](const QStringList& files) {
            m_mailbox.post([self, files] {
                if (self) self->m_files = files;
            });
        });
    });
}

void JobController::save(qint64 id, std::optional<db::BlobId> file, const QString& path,
                         const QString& title) {
    enqueue(JobKind::Save, [this, id, file, path, title](std::stop_token stop, JobResult& result) {
        result.id = id;
        result.path = path;
        result.outcome = m_session.save(id, file, path, title, stop, &m_progress);
    });
}

void JobController::exportFiles(const std::vector<db::ExportItem>& items, const QStringList& titles,
                                db::ExistingPolicy existing) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Export,
            [this, self, items, titles, existing](std::stop_token stop, JobResult& result) {
                result.files = titles;
                m_mailbox.post([self, titles] {
                    if (self) self->m_files = titles;
                });
                result.outcome = m_session.exportFiles(items, titles, existing, result.failures,
                                                       stop, &m_progress);
            });
}

void JobController::copyToPlay(qint64 id, db::BlobId file, const QString& path,
                               const QString& title, std::shared_ptr<CopyFeed> feed) {
    enqueue(JobKind::CopyToPlay,
            [this, id, file, path, title, feed](std::stop_token stop, JobResult& result) {
                result.id = id;
                result.path = path;
                // Failed unless it gets to the end: a reader waiting for bytes must not wait on.
                auto failed = qScopeGuard([&] { feed->state = CopyFeed::Failed; });
                // The job's stop (the window closes) or the player's (its playback is over).
                std::stop_source either;
                std::stop_callback byJob(stop, [&] { either.request_stop(); });
                std::stop_callback byPlayer(feed->stop.get_token(), [&] { either.request_stop(); });
                result.outcome = m_session.save(id, file, path, title, either.get_token(),
                                                &feed->progress, db::Durability::Scratch);
                if (result.outcome == db::Outcome::Finished) {
                    failed.dismiss();
                    feed->state = CopyFeed::Complete;
                }
            });
}

void JobController::remove(const std::vector<qint64>& ids) {
    enqueue(JobKind::Delete, [this, ids](std::stop_token, JobResult& result) {
        result.ids = ids;
        m_session.remove(ids, &result.failedId);
    });
}

void JobController::rename(qint64 id, const QString& title) {
    enqueue(JobKind::Rename, [this, id, title](std::stop_token, JobResult& result) {
        result.id = id;
        result.title = m_session.rename(id, title);
    });
}

void JobController::commit() {
    enqueue(JobKind::Commit, [this](std::stop_token, JobResult& result) {
        db::CommitRun run;
        auto hand = qScopeGuard([&] {
            result.commitSent = run.sent;
            result.connectionLost = result.connectionLost || run.connectionLost;
            result.waitingFiles = run.waitingFiles;
        });
        m_session.commit(run);
    });
}

void JobController::reckon() {
    enqueue(JobKind::Reckon, [this](std::stop_token, JobResult& result) {
        const db::Reckoning reckoning = m_session.reckon();
        result.commitState = reckoning.state;
        result.settled = reckoning.settled;
    });
}

void JobController::rollback() {
    enqueue(JobKind::Rollback, [this](std::stop_token, JobResult&) { m_session.rollback(); });
}

void feedList(TitleModel& model, JobController& jobs) {
    QObject::connect(&model, &TitleModel::fetchRequested, &jobs,
                     [&jobs](int rows) { jobs.fetch(rows); });
    QObject::connect(&model, &TitleModel::sizeRequested, &jobs,
                     [&jobs](qint64 id, db::BlobId file) { jobs.blobSize(id, file); });
    QObject::connect(&jobs, &JobController::rowsArrived, &model, &TitleModel::appendRows);
    QObject::connect(&jobs, &JobController::finished, &model, [&model](const JobResult& result) {
        switch (result.kind) {
        case JobKind::Filter:
            if (result.outcome == db::Outcome::Cancelled) break;
            [[fallthrough]];
        case JobKind::Open:
            if (result.failure)
                model.clear();
            else
                model.resetRows(std::move(result.rows), result.atEnd, result.header);
            break;
        case JobKind::Refresh:
            if (result.failure)
                model.clear();
            else
                model.refreshRows(std::move(result.rows), result.atEnd, result.header, result.held);
            break;
        case JobKind::Fetch:
            // A cursor that failed once yields nothing more.
            model.appendRows(result.rows, result.atEnd || result.failure);
            model.fetchEnded();
            if (result.failure) {
                try {
                    std::rethrow_exception(result.failure);
                } catch (const db::Error& e) {
                    model.setLastError(errorBoxText(errorMessage(e)));
                } catch (const std::exception& e) {
                    model.setLastError(QString::fromUtf8(e.what()));
                }
            }
            break;
        case JobKind::Size:
            if (!result.failure) model.setSize(result.id, result.size);
            break;
        case JobKind::Commit:
            // The commit closed the list's cursor, whether it succeeded or not.
            model.clear();
            break;
        default:
            break;
        }
    });
}

} // namespace ui
