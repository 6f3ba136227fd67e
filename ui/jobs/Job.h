#pragma once

#include "db/Session.h"

#include <QStringList>
#include <exception>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

namespace ui {

// What every job's result has.
struct JobEnd {
    std::exception_ptr failure;
    db::Outcome outcome = db::Outcome::Finished;
    // The attachment was found gone: every handle was let go of, and what the write
    // transaction held is lost. The next job connects afresh.
    bool connectionLost = false;
};

// What a job lost with the attachment, beyond the window's changes since the last commit.
struct LostWork {
    std::exception_ptr failure;
    QStringList unstored; // files of a store under way, to offer again
    // A drop's files: those its transaction held, gone with it, and those it had not stored
    // yet, both offered again; those that failed for a reason of their own, only said.
    QStringList dropStored, dropLeft;
    std::vector<db::StoreFailure> dropFailures;
    bool commitSent = false; // the server may have kept the commit: ask it first
};

// What a job may use while it runs on the worker.
struct JobContext {
    db::Session& session;
    db::Progress& progress; // what the progress bar shows
    // Runs task on the GUI thread, in order with the job's end, unless the jobs were abandoned.
    std::function<void(std::function<void()>)> toGui;
    // Names the files that progress.file counts through.
    std::function<void(const QStringList&)> showFiles;
};

// One kind of work for the worker. Made on the GUI thread and handed to JobController::start;
// run() is the only part that runs on the worker, and it touches nothing but the job's own
// members and the context.
class Job {
public:
    virtual ~Job() = default;

    // The user's: the window is busy while it runs or waits. Background jobs give way to them.
    virtual bool isUsers() const { return true; }
    // A transfer with a progress bar, that Cancel stops.
    virtual bool isTransfer() const { return false; }
    // Whether it may be stopped, or dropped while it waits; a commit may not.
    virtual bool isStoppable() const { return true; }
    // Dropped while it waits, and stopped while it runs, when a job that drops the list's jobs
    // arrives (a new filter makes them pointless).
    virtual bool givesWayToFilter() const { return false; }
    virtual bool dropsListJobs() const { return false; }
    // Stopped while it runs when a job that reads the list anew from its start arrives.
    virtual bool givesWayToRefresh() const { return false; }
    virtual bool readsListAnew() const { return false; }
    // May run on the second worker while a transfer runs on the first: it only reads the
    // list's state, or copies a BLOB, on the session's own attachment.
    virtual bool runsBeside() const { return false; }
    // A transfer that leaves the session's own attachment to jobs beside it while it runs.
    virtual bool letsJobsBeside(db::Session&) const { return isTransfer(); }
    // How the progress bar names its file number file of files.
    virtual QString progressName(const QStringList& files, int file) const { return files[file]; }

    virtual void run(JobContext& context, std::stop_token stop) = 0;

    // The flag the session raises when it finds the attachment gone.
    virtual bool& lostFlag() = 0;
    // Whether its end says that the attachment went; what went with it.
    virtual bool lostConnection() const = 0;
    virtual LostWork lost() const = 0;
    // On the GUI thread: the end of run(), failure when it threw.
    virtual void end(std::exception_ptr failure) = 0;
    // On the GUI thread: dropped before it ran, it ends as cancelled.
    virtual void drop() = 0;
};

// A job whose end is a Result, handed to one handler.
template <class R> class JobOf : public Job {
public:
    using Result = R;
    using Handler = std::function<void(const R&)>;

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    bool& lostFlag() override { return m_result.connectionLost; }
    bool lostConnection() const override { return m_result.connectionLost; }
    LostWork lost() const override {
        LostWork work;
        work.failure = m_result.failure;
        addLost(work);
        return work;
    }
    void end(std::exception_ptr failure) override {
        m_result.failure = failure;
        if (m_handler) m_handler(m_result);
    }
    void drop() override {
        // What it would have filled stays empty: it did nothing.
        R empty;
        std::swap(m_result, empty);
        m_result.outcome = db::Outcome::Cancelled;
        if (m_handler) m_handler(m_result);
    }
    const R& result() const { return m_result; }

protected:
    virtual void addLost(LostWork&) const {}
    R m_result;

private:
    Handler m_handler;
};

} // namespace ui
