#pragma once

#include "db/Session.h"
#include "db/TitleRows.h"
#include "db/Transfer.h"
#include "db/Worker.h"
#include "ui/jobs/ListJobs.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ui {

// Runs every database call of the window on one worker thread, one job after another: the GUI
// thread only sends jobs and hears their ends. Owns the worker and the progress of the
// running transfer. Background jobs (fetching, a size) give way: a user's job that arrives
// while one runs asks it to stop at its next step. While a transfer runs, the jobs at the head
// of the queue that may (Job::runsBeside: the list's reads, a copy for playing) run one after
// another on a second worker beside it, on the session's own attachment; the next job of the
// queue waits for both.
class JobController : public QObject {
    Q_OBJECT
public:
    // Runs the jobs on session, which outlives the controller.
    explicit JobController(db::Session& session, QObject* parent = nullptr);
    // On a session of its own over these parts: transaction and query hold the user's changes;
    // readTransaction and readQuery, when given, read the list until the first change, so that
    // an idle window holds no write transaction.
    JobController(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                  db::Transaction* readTransaction = nullptr, db::Query* readQuery = nullptr,
                  QObject* parent = nullptr);
    ~JobController() override;

    // Queues job; once it has run, handler gets its result on this thread, unless context
    // (when given) is gone by then or the jobs were abandoned. A user's job that arrives while
    // a background one runs asks that one to stop at its next step; a new filter drops the
    // waiting jobs that give way to it, each ending as cancelled, and stops a running one.
    template <class J>
    void start(std::unique_ptr<J> job, const QObject* context, typename J::Handler handler) {
        if (handler) {
            if (context)
                job->setHandler([guard = QPointer<const QObject>(context),
                                 handler = std::move(handler)](const typename J::Result& r) {
                    if (guard) handler(r);
                });
            else
                job->setHandler(std::move(handler));
        }
        enqueue(std::shared_ptr<Job>(std::move(job)));
    }
    template <class J> void start(std::unique_ptr<J> job) { start(std::move(job), nullptr, {}); }

    // A job runs or waits.
    bool isRunning() const { return m_running || m_besideRunning || !m_queue.empty(); }
    // One of the user's jobs runs or waits.
    bool isBusy() const;
    // The user's job that runs, else the first that waits, if any.
    const Job* busyJob() const;
    // Whether a job of class J runs or waits.
    template <class J> bool has() const {
        return any([](const Job& job) { return dynamic_cast<const J*>(&job) != nullptr; });
    }

    // Asks the running job (the transfer, not what runs beside it) to stop at its next check;
    // waiting jobs stay.
    void requestStop();
    // Drops the user's jobs that wait behind another (one that may never return); whether
    // there were any. Their ends are announced as cancelled.
    bool dropWaiting();
    // Drops the waiting jobs and asks the running one to stop; their ends are not announced.
    void abandon();
    // Blocks at most ms milliseconds (forever when negative) for the running jobs; whether none
    // runs any more. Its end is still announced through the event loop.
    bool waitFor(int ms);
    // Rolls back and lets go of the connection on the worker, after the running job; at most
    // ms milliseconds (forever when negative). Whether it finished: when not, the engine did not
    // return and the caller should end the process without waiting for it.
    bool shutdown(int ms);

    const db::Progress& progress() const { return m_progress; }
    // A save, an export or a copy for playing reads a committed BLOB side by side on up to
    // db::Lanes::defaultCount extra attachments when the database is on a server: over a slow
    // link each attachment waits a round trip per segment. None for the embedded engine, which
    // has no link to wait on. Likewise a drop stores its files side by side over up to
    // db::Writers::defaultCount more, which hold their rows until Close commits them together
    // with the window's; the list shows those rows after its own, and every command on one goes
    // to the writer that holds it. Bytes per range of those reads, and the round trip from
    // which both start (see db::SideReads, db::Writers::countFor):
    qint64 sideRangeBytes = db::SideReads{}.rangeBytes;
    qint64 sideMinRoundTripNs = db::SideReads{}.minRoundTripNs;
    // One big file is stored in parts over the writers from this size and round trip (see
    // db::parts::countFor).
    qint64 partMinBytes = db::parts::defaultMinBytes;
    qint64 partMinRoundTripNs = db::parts::defaultMinRoundTripNs;
    // How long a transfer runs before its progress is shown.
    int progressDelayMs = 300;

    // Rows per part of a fetch of all rows.
    static constexpr int fetchPart = db::Session::fetchPart;

signals:
    void busyChanged(bool busy);
    // A transfer's progress, every 30 ms once it has run progressDelayMs; file: the index of the
    // file under way in files (a drop's files, an export's titles; see Job::progressName).
    void progressChanged(qint64 done, qint64 total, int file, const QStringList& files);
    // After a job's handler, when its end says that the attachment went: what went with it.
    void connectionLost(const ui::LostWork& lost);
    // After every job's end (dropped ones included), once its handler ran.
    void ended(const ui::Job& job);

private:
    void enqueue(std::shared_ptr<Job> job);
    bool any(const std::function<bool(const Job&)>& test) const;
    // The job's end goes to its handler and to the listeners; beside: it ran beside a transfer.
    void announce(Job& job, std::exception_ptr failure, bool beside = false);
    void announceDropped(Job& job);
    // Drops the waiting jobs of the list that a new filter makes pointless; stops a running one.
    void dropListJobs();
    void startNext();
    void startBeside();
    void pollProgress();

    std::unique_ptr<db::Session> m_ownSession; // when made over parts given
    db::Session& m_session;                    // the worker's while a job runs
    db::Progress m_progress;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::shared_ptr<Job> m_current;
    QStringList m_files; // of the running drop or export, for progress
    bool m_running = false;
    std::shared_ptr<Job> m_besideJob; // the one running beside the transfer
    bool m_besideRunning = false;
    bool m_besideOpen = false;     // the running transfer lets jobs run beside it
    db::Progress m_besideProgress; // none of them shows one; not the transfer's
    bool m_wasBusy = false;
    bool m_abandoned = false;
    QTimer m_progressTimer;
    qint64 m_startedAt = 0;
    db::Mailbox m_mailbox; // what the worker sends to the GUI thread while a job runs
    // Last: destroyed first, waiting for a running job while the components still exist.
    db::Worker m_worker;
    db::Worker m_besideWorker;
};

class TitleModel;

// Sends the list's requests for rows and sizes as jobs, whose ends feed it.
void feedList(TitleModel& model, JobController& jobs);
// Puts the rows an open, a refresh or a filter brought into the list; one that failed leaves it
// closed.
void showRows(TitleModel& model, const ListResult& result);
// A refresh's first rows; the list fetches the rest it held after them.
void showRows(TitleModel& model, const RefreshResult& result);

} // namespace ui
