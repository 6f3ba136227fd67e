#include "ui/JobController.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Writers.h"
#include "ui/Feedback.h"
#include "ui/TitleList.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <algorithm>
#include <map>

namespace ui {

namespace {

constexpr int kProgressIntervalMs = 30;

// The data-access layer names a row that changed under a save by its ID; the window, by the
// title it showed.
db::Error namedByTitle(const db::Error& error, const QString& title) {
    if (error.kind() != db::Error::Kind::RowChanged || title.isEmpty()) return error;
    return db::Error(db::Error::Kind::RowChanged, title);
}
constexpr int kBatch = TitleModel::batch;

// Rows of the list fetched by a job: until count came or the end.
void fetchRows(db::Query& query, int count, JobResult& result) {
    query.fetchTitles(count, result.rows);
    result.atEnd = query.atEnd();
}

QString titleHeader(const db::Query& query) {
    const int column = query.columnIndex(QLatin1String(db::storedfile::title));
    return column >= 0 ? query.columnName(column) : QString::fromLatin1(db::storedfile::title);
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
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

JobController::JobController(db::Connection& connection, db::Transaction& transaction,
                             db::Query& query, db::Transaction* readTransaction,
                             db::Query* readQuery, QObject* parent)
    : QObject(parent), m_connection(connection), m_transaction(transaction), m_query(query),
      m_readTransaction(readTransaction), m_readQuery(readQuery), m_worker(connection) {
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
    if (!m_connection.isConnected() && !m_writers) {
        // The worker is idle: the lanes detach here, within the time given, not at the end.
        if (m_lanes) m_lanes->detachAll();
        return true;
    }
    // The last calls into the engine, like every other, on the worker: a pending row is
    // dropped, never posted, and what was not committed is undone.
    m_worker.start(
        [this](std::stop_token) {
            m_query.cancelInsert();
            for (db::Transaction* t : {&m_transaction, m_readTransaction}) {
                if (!t) continue;
                try {
                    t->rollback();
                } catch (const db::Error&) {
                    // The attachment goes next; the engine undoes what it held.
                }
            }
            m_connection.disconnect();
            if (m_lanes) m_lanes->detachAll();
            if (m_writers) {
                const db::Writers::Use use(*m_writers);
                m_writers->rollback();
                m_writers->disconnect();
            }
        },
        nullptr, [](std::exception_ptr) {});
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
    std::shared_ptr<JobResult> result = m_result;
    try {
        m_worker.start(
            [this, body = std::move(job.body), result](std::stop_token stop) {
                // A connect that fails loses nothing; an attachment that fails does.
                const bool attached = m_connection.isConnected();
                // The writers go along with the job, whichever thread it runs on.
                std::optional<db::Writers::Use> use;
                if (m_writers) use.emplace(*m_writers);
                try {
                    body(stop, *result);
                } catch (const db::Error& e) {
                    if (attached && e.isConnectionLost()) {
                        forgetConnection();
                        result->connectionLost = true;
                    }
                    throw;
                }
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

void JobController::startWriting() {
    if (m_writing) return;
    m_writing = true;
    // The read transaction has nothing to keep; the list reads on in the write transaction.
    if (m_readQuery) m_readQuery->close();
    if (m_readTransaction) m_readTransaction->commit();
}

db::SideReads JobController::sideReads(qint64 id) {
    if (m_connection.isLocal()) return {};
    if (!m_lanes)
        m_lanes = std::make_unique<db::Lanes>(m_connection.params(), db::Lanes::defaultCount);
    return {m_lanes.get(), id, sideRangeBytes, sideMinRoundTripNs};
}

void JobController::forgetConnection() noexcept {
    for (db::Query* q : {&m_query, m_readQuery}) {
        if (!q) continue;
        q->cancelInsert();
        try {
            q->close();
        } catch (const std::exception&) {
            // Its statements went with the attachment.
        }
    }
    // The attachment may live on when only a writer's was lost: what it holds is undone, or
    // the engine would refuse to detach it.
    for (db::Transaction* t : {&m_transaction, m_readTransaction}) {
        if (!t) continue;
        try {
            t->rollback();
        } catch (const std::exception&) {
            t->forget();
        }
    }
    m_writing = false;
    m_connection.disconnect();
    // What the writers hold goes with the rest: all of a run's rows, or none.
    if (m_writers) m_writers->rollback();
    forgetWritersRows();
}

db::Transaction& JobController::holderOf(qint64 id) {
    const int writer = writerOf(id);
    return writer >= 0 ? m_writers->transaction(writer) : readingTransaction();
}

int JobController::writerOf(qint64 id) const {
    if (!m_writers) return -1;
    const auto it = m_writerOf.find(id);
    return it == m_writerOf.end() ? -1 : it->second;
}

int JobController::writersFor(int files) {
    if (m_connection.isLocal() || files < 2) return 0;
    // One round trip to the server, for how long the link makes every segment wait.
    QElapsedTimer clock;
    clock.start();
    m_connection.pageSize();
    return db::Writers::countFor(files, clock.nsecsElapsed(), sideMinRoundTripNs);
}

void JobController::readWritersRows() {
    m_writersRows.clear();
    m_writersRowsPending = false;
    if (!m_writers || !m_writers->holdsRows()) return;
    std::vector<int> owners;
    m_writersRows = m_writers->rows(m_filterText, owners);
    for (int r = 0; r < m_writersRows.size(); ++r)
        m_writerOf[m_writersRows.id(r)] = owners[size_t(r)];
    m_writersRowsPending = true;
}

void JobController::addWritersRows(db::TitleRows& rows, bool atEnd) {
    if (!atEnd || !m_writersRowsPending) return;
    rows.append(m_writersRows);
    m_writersRows.clear();
    m_writersRowsPending = false;
}

void JobController::forgetWritersRows() {
    m_writerOf.clear();
    m_writersRows.clear();
    m_writersRowsPending = false;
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
        // Connecting runs the first-run creation when the database file is missing.
        if (!m_connection.isConnected()) {
            try {
                m_connection.connect();
            } catch (const db::Error& e) {
                if (e.isDatabaseInUse() && m_connection.isLocal())
                    result.holder = db::otherProcessHolding(m_connection.databaseName());
                throw;
            }
            m_settle = true;
        }
        if (!filter.isEmpty()) setFilter(filter);
        db::Query& query = listQuery();
        query.open();
        result.header = titleHeader(query);
        readWritersRows();
        fetchRows(query, rows, result);
        addWritersRows(result.rows, result.atEnd);
    });
    // After the first rows, which it does not hold up.
    enqueue(JobKind::Settle, [this](std::stop_token, JobResult& result) {
        if (!std::exchange(m_settle, false) || !m_connection.isConnected()) return;
        // Parts of a commit that a program ended between its two phases left waiting.
        try {
            result.settled = db::settleLimbo(m_connection);
        } catch (const db::Error& e) {
            if (e.isConnectionLost()) throw;
            // Not this login's to settle: whoever may, settles them.
        }
    });
}

void JobController::fetch(int rows) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Fetch, [this, self, rows](std::stop_token stop, JobResult& result) {
        db::Query& query = listQuery();
        if (!query.isOpen()) {
            result.atEnd = true;
            return;
        }
        if (rows >= 0) {
            fetchRows(query, rows, result);
            addWritersRows(result.rows, result.atEnd);
            return;
        }
        // All of them, part by part, so that the list grows while the rest comes.
        while (!query.atEnd() && !stop.stop_requested()) {
            db::TitleRows part;
            query.fetchTitles(fetchPart, part);
            const bool atEnd = query.atEnd();
            addWritersRows(part, atEnd);
            m_mailbox.post([self, part = std::move(part), atEnd] {
                if (self && !self->m_abandoned) emit self->rowsArrived(part, atEnd);
            });
        }
        result.atEnd = query.atEnd();
    });
}

void JobController::refresh(int rows) {
    enqueue(JobKind::Refresh, [this, rows](std::stop_token stop, JobResult& result) {
        if (!m_connection.isConnected()) m_connection.connect();
        db::Query& query = listQuery();
        query.rerun();
        result.header = titleHeader(query);
        readWritersRows();
        // As many rows as the list held, part by part: a user's job that arrives meanwhile
        // stops it early, and the list fetches the rest as it needs them.
        fetchRows(query, std::min(std::max(rows, 1), kBatch), result);
        while (result.rows.size() < rows && !query.atEnd() && !stop.stop_requested())
            query.fetchTitles(std::min(fetchPart, rows - result.rows.size()), result.rows);
        result.atEnd = query.atEnd();
        addWritersRows(result.rows, result.atEnd);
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
        if (!m_connection.isConnected()) m_connection.connect();
        setFilter(text);
        db::Query& query = listQuery();
        query.open();
        result.header = titleHeader(query);
        readWritersRows();
        fetchRows(query, rows, result);
        addWritersRows(result.rows, result.atEnd);
    });
}

void JobController::setFilter(const QString& text) {
    const bool all = text.isEmpty();
    m_filterText = text;
    for (db::Query* q : {&m_query, m_readQuery}) {
        if (!q) continue;
        q->close();
        q->setSql(QLatin1String(all ? db::storedfile::selectSql : db::storedfile::filteredSql));
        q->setParameters(all ? std::vector<QVariant>{} : std::vector<QVariant>{text});
    }
}

void JobController::count(const QString& text) {
    enqueue(JobKind::Count, [this, text](std::stop_token, JobResult& result) {
        result.filter = text;
        db::Query count(readingTransaction());
        count.setSql(QLatin1String(db::storedfile::filteredCountSql));
        count.setParameters({text});
        count.open();
        count.fetch(1);
        result.size = count.value(0, 0).toLongLong();
        count.close();
        if (m_writers && m_writers->holdsRows()) *result.size += m_writers->countRows(text);
    });
}

void JobController::blobSize(qint64 id, db::BlobId file) {
    enqueue(JobKind::Size, [this, id, file](std::stop_token, JobResult& result) {
        result.id = id;
        result.size = db::BlobReader(holderOf(id), file).totalLength();
    });
}

void JobController::store(const QString& path) {
    enqueue(JobKind::Store, [this, path](std::stop_token stop, JobResult& result) {
        result.files = {path};
        startWriting();
        if (!m_query.isOpen()) m_query.open();
        result.outcome = db::storeFile(m_query, path, stop, &m_progress);
        result.stored = result.outcome == db::Outcome::Finished ? 1 : 0;
        if (result.stored) result.storedFiles = {path};
    });
}

void JobController::drop(const QStringList& paths) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Drop, [this, self, paths](std::stop_token stop, JobResult& result) {
        result.files = db::filesToStore(paths, result.failures);
        result.unlisted = int(result.failures.size());
        m_mailbox.post([self, files = result.files] {
            if (self) self->m_files = files;
        });
        if (result.files.isEmpty()) return;
        startWriting();
        if (!m_query.isOpen()) m_query.open();
        result.unlisted = int(result.failures.size());
        if (const int writers = writersFor(int(result.files.size())); writers > 0) {
            if (!m_writers)
                m_writers =
                    std::make_unique<db::Writers>(m_connection.params(), db::Writers::defaultCount);
            std::vector<bool> stored;
            result.outcome = db::storeFilesSideBySide(*m_writers, result.files, stop, &m_progress,
                                                      result.failures, stored, writers);
            for (int i = 0; i < result.files.size(); ++i)
                if (stored[size_t(i)]) result.storedFiles << result.files[i];
            result.stored = int(result.storedFiles.size());
            return;
        }
        result.outcome = db::storeFiles(m_query, result.files, stop, &m_progress, result.failures);
        // A cancelled run keeps the files before the one it stopped in.
        const int tried = result.outcome == db::Outcome::Cancelled ? m_progress.file.load()
                                                                   : int(result.files.size());
        result.stored = tried - (int(result.failures.size()) - result.unlisted);
        QSet<QString> failed;
        for (const db::StoreFailure& f : result.failures)
            failed.insert(f.path);
        for (int i = 0; i < std::min<int>(tried, int(result.files.size())); ++i)
            if (!failed.contains(result.files[i])) result.storedFiles << result.files[i];
    });
}

void JobController::save(qint64 id, std::optional<db::BlobId> file, const QString& path,
                         const QString& title) {
    enqueue(JobKind::Save, [this, id, file, path, title](std::stop_token stop, JobResult& result) {
        result.id = id;
        result.path = path;
        try {
            result.outcome = db::saveBlob(holderOf(id), file, path, stop, &m_progress,
                                          db::Durability::Synced, sideReads(id));
        } catch (const db::Error& e) {
            throw namedByTitle(e, title);
        }
    });
}

void JobController::exportFiles(const std::vector<db::ExportItem>& items, const QStringList& titles,
                                db::ExistingPolicy existing) {
    QPointer<JobController> self(this);
    enqueue(JobKind::Export, [this, self, items, titles, existing](std::stop_token stop,
                                                                   JobResult& result) {
        result.files = titles;
        m_mailbox.post([self, titles] {
            if (self) self->m_files = titles;
        });
        result.outcome = db::exportBlobs(
            readingTransaction(), items, stop, &m_progress, existing, result.failures, sideReads(0),
            [this](const db::ExportItem& item) -> db::Transaction& { return holderOf(item.id); });
        for (db::StoreFailure& failure : result.failures) {
            if (failure.error.kind() != db::Error::Kind::RowChanged) continue;
            const auto it = std::find_if(items.begin(), items.end(), [&](const db::ExportItem& i) {
                return i.path == failure.path;
            });
            if (it != items.end())
                failure.error = namedByTitle(failure.error, titles[it - items.begin()]);
        }
    });
}

void JobController::copyToPlay(qint64 id, db::BlobId file, const QString& path,
                               const QString& title, std::shared_ptr<CopyFeed> feed) {
    enqueue(JobKind::CopyToPlay, [this, id, file, path, title, feed](std::stop_token stop,
                                                                     JobResult& result) {
        result.id = id;
        result.path = path;
        // Failed unless it gets to the end: a reader waiting for bytes must not wait on.
        auto failed = qScopeGuard([&] { feed->state = CopyFeed::Failed; });
        // The job's stop (the window closes) or the player's (its playback is over).
        std::stop_source either;
        std::stop_callback byJob(stop, [&] { either.request_stop(); });
        std::stop_callback byPlayer(feed->stop.get_token(), [&] { either.request_stop(); });
        try {
            result.outcome = db::saveBlob(holderOf(id), file, path, either.get_token(),
                                          &feed->progress, db::Durability::Scratch, sideReads(id));
        } catch (const db::Error& e) {
            throw namedByTitle(e, title);
        }
        if (result.outcome == db::Outcome::Finished) {
            failed.dismiss();
            feed->state = CopyFeed::Complete;
        }
    });
}

void JobController::remove(const std::vector<qint64>& ids) {
    enqueue(JobKind::Delete, [this, ids](std::stop_token, JobResult& result) {
        result.ids = ids;
        startWriting();
        if (!m_query.isOpen()) m_query.open();
        const int key = m_query.columnIndex(QLatin1String(db::storedfile::id));
        std::vector<qint64> own;
        std::map<int, std::vector<qint64>> held; // by the writer that holds them
        for (qint64 id : ids) {
            if (const int writer = writerOf(id); writer >= 0)
                held[writer].push_back(id);
            else
                own.push_back(id);
        }
        if (held.empty()) {
            m_query.deleteIds(ids, key, &result.failedId);
            return;
        }
        // All or none across the attachments. The writers' rows first: nobody else sees them,
        // so only a lost attachment fails there.
        const QString mark = QStringLiteral("DELETE_HELD");
        std::vector<int> marked;
        try {
            for (auto& [writer, rows] : held) {
                m_writers->transaction(writer).executeImmediate(QStringLiteral("SAVEPOINT ") +
                                                                mark);
                marked.push_back(writer);
                m_writers->query(writer).deleteIds(rows, key, &result.failedId);
            }
            if (!own.empty()) m_query.deleteIds(own, key, &result.failedId);
        } catch (const db::Error&) {
            for (int writer : marked) {
                try {
                    m_writers->transaction(writer).executeImmediate(
                        QStringLiteral("ROLLBACK TO SAVEPOINT ") + mark);
                } catch (const db::Error&) {
                    // Its attachment is gone, and with it what it held: the job's end says so.
                }
            }
            throw;
        }
        for (int writer : marked)
            m_writers->transaction(writer).executeImmediate(QStringLiteral("RELEASE SAVEPOINT ") +
                                                            mark);
    });
}

void JobController::rename(qint64 id, const QString& title) {
    enqueue(JobKind::Rename, [this, id, title](std::stop_token, JobResult& result) {
        result.id = id;
        startWriting();
        if (!m_query.isOpen()) m_query.open();
        const int writer = writerOf(id);
        db::Query& holder = writer >= 0 ? m_writers->query(writer) : m_query;
        result.title =
            holder.renameId(id, holder.columnIndex(QLatin1String(db::storedfile::id)),
                            holder.columnIndex(QLatin1String(db::storedfile::title)), title);
    });
}

void JobController::commit() {
    enqueue(JobKind::Commit, [this](std::stop_token, JobResult& result) {
        if (m_readQuery) m_readQuery->close();
        const bool together = m_writers && m_writers->holdsRows();
        db::CommitTicket ticket;
        std::vector<int> waiting;
        try {
            waiting = db::commitTogether(m_transaction, m_writers.get(), &ticket);
        } catch (const db::Error& e) {
            if (e.isConnectionLost() && ticket.sent) {
                // The server may have kept it all: asked once connected again.
                m_lostCommit = ticket;
                result.commitSent = true;
            } else if (together && !e.isConnectionLost()) {
                // A commit that spans the writers and fails undoes all of it, as a lost
                // attachment does.
                forgetConnection();
                result.connectionLost = true;
            }
            throw;
        }
        for (const auto& [id, writer] : m_writerOf)
            if (std::find(waiting.begin(), waiting.end(), writer) != waiting.end())
                ++result.waitingFiles;
        forgetWritersRows();
        if (m_readTransaction) m_readTransaction->commit();
        m_writing = false;
    });
}

void JobController::reckon() {
    enqueue(JobKind::Reckon, [this](std::stop_token, JobResult& result) {
        const db::CommitTicket ticket = std::exchange(m_lostCommit, {});
        if (!m_connection.isConnected()) m_connection.connect();
        result.commitState = db::commitStateOf(m_connection, ticket);
        // Its parts, should it have had any, are decided now that its attachment is gone.
        try {
            result.settled = db::settleLimbo(m_connection);
        } catch (const db::Error& e) {
            if (e.isConnectionLost()) throw;
        }
    });
}

void JobController::rollback() {
    enqueue(JobKind::Rollback, [this](std::stop_token, JobResult&) {
        m_query.cancelInsert();
        m_query.close();
        m_transaction.rollback();
        if (m_writers) m_writers->rollback();
        forgetWritersRows();
        m_writing = false;
    });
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
        case JobKind::Refresh:
            if (result.failure)
                model.clear();
            else
                model.resetRows(std::move(result.rows), result.atEnd, result.header);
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
