#pragma once

#include "db/Session.h"
#include "db/TitleRows.h"
#include "db/Transfer.h"
#include "db/Worker.h"
#include "ui/GrowingFile.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ui {

// What a job does. The user's jobs make the window busy; the others run in the background.
enum class JobKind {
    Open,       // connect (the first-run creation included), open the list, its first rows
    Fetch,      // more rows for the list
    Refresh,    // the list again from the start, as many rows as before
    Filter,     // the list again, only the titles that contain a text
    Count,      // how many titles the filter lets through
    Size,       // one BLOB's stored length
    Store,      // one file
    Drop,       // the files and folders of a drop, one after another
    Save,       // one BLOB to a file
    Export,     // rows' BLOBs to files of one folder, one after another
    CopyToPlay, // one BLOB to the player's scratch copy, while it plays
    Delete,     // rows by ID, all or none
    Rename,     // one row's title, by ID
    Commit,     // the transaction for good
    Reckon,     // once connected again, what became of a commit whose answer was lost
    Settle,     // what another program left between a commit's two phases, after an open
    Rollback,   // the transaction's changes undone
};

// Whether a job of this kind is the user's: the window is busy while it runs or waits.
bool isUsersJob(JobKind kind);

// What a job brought back, handed to finished() on the GUI thread.
struct JobResult {
    JobKind kind = JobKind::Open;
    std::exception_ptr failure;
    db::Outcome outcome = db::Outcome::Finished;
    // Refresh: the rows the list held, which it fetches again after the first ones.
    int held = 0;
    // Open, Fetch, Refresh: rows fetched (for Fetch those not yet delivered by rowsArrived).
    // Mutable: the list takes them over instead of copying a hundred thousand rows.
    mutable db::TitleRows rows;
    bool atEnd = false;
    QString header; // the title column's name as the database reports it
    // Open: when another program has the local database open, the process, if it is known.
    std::optional<qint64> holder;
    // Store and Drop: the files tried, those not stored, and how many were. Export: the
    // titles of the rows, the files not saved.
    QStringList files;
    std::vector<db::StoreFailure> failures; // the folders that could not be listed first
    int unlisted = 0;                       // how many of those
    int stored = 0;
    QStringList storedFiles; // Store and Drop: the files now held by the transaction
    // Delete: the IDs asked for, and the one another transaction held (0 for none).
    std::vector<qint64> ids;
    qint64 failedId = 0;
    // Filter and Count: the filter's text. Count: how many rows match (in size).
    QString filter;
    // Size, Save, CopyToPlay, Rename: the row, the length, the target.
    qint64 id = 0;
    // Rename: the new title as stored.
    QString title;
    std::optional<qint64> size;
    QString path;
    // The attachment was found gone: every handle was let go of, and what the write
    // transaction held is lost. The next job connects afresh.
    bool connectionLost = false;
    // Commit: the commit was sent before the attachment was found gone, so the server may have
    // kept it; reckon() tells. Reckon: what became of it.
    bool commitSent = false;
    db::CommitState commitState = db::CommitState::Unknown;
    // Commit: stored files committed whose rows wait to be made visible by the next open.
    int waitingFiles = 0;
    // Settle, Reckon: how many waiting parts were committed or rolled back.
    int settled = 0;
};

// Runs every database call of the window on one worker thread, one job after another: the GUI
// thread only sends jobs and hears their ends. Owns the worker and the progress of the
// running transfer. Background jobs (fetching, a size) give way: a user's job that arrives
// while one runs asks it to stop at its next step.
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

    // The jobs. Each ends in finished() with its JobResult.
    // filter: as for filter(), set before the list is first read.
    void open(int rows, const QString& filter = {});
    // More rows; rows < 0 means all of them, delivered in parts through rowsArrived().
    void fetch(int rows);
    // The list again from the start, up to the rows it held: the job reads the first rows
    // (what the list shows and a batch more); the list fetches the rest up to rows after it,
    // in parts (see feedList).
    void refresh(int rows, int first = refreshFirst);
    // Shows only the titles containing text (ASCII letters in either case); empty shows all.
    // The first rows come like an open's; the filter stays for every later read of the list.
    // A waiting filter, count or fetch of an older filter is dropped.
    void filter(const QString& text, int rows);
    // Counts the titles the filter lets through, in the list's transaction.
    void count(const QString& text);
    void blobSize(qint64 id, db::BlobId file);
    void store(const QString& path);
    // Walks the dropped paths and stores the files found.
    void drop(const QStringList& paths);
    // title names the row where its failure does (another desktop deleted it meanwhile).
    void save(qint64 id, std::optional<db::BlobId> file, const QString& path, const QString& title);
    // Saves the items into their files in one run; titles (one per item) name them in the
    // progress and in the failures.
    void exportFiles(const std::vector<db::ExportItem>& items, const QStringList& titles,
                     db::ExistingPolicy existing);
    // Counts the bytes copied in feed and tells there how the copy ended; feed's stop ends it
    // early (Cancelled).
    void copyToPlay(qint64 id, db::BlobId file, const QString& path, const QString& title,
                    std::shared_ptr<CopyFeed> feed);
    void remove(const std::vector<qint64>& ids);
    void rename(qint64 id, const QString& title);
    void commit();
    // After a commit that ended in commitSent, once the list is open again: asks the server
    // what became of it and settles what it left waiting.
    void reckon();
    void rollback();

    // A job runs or waits.
    bool isRunning() const { return m_running || !m_queue.empty(); }
    // One of the user's jobs runs or waits.
    bool isBusy() const;
    // The user's job that runs, else the first that waits, if any.
    std::optional<JobKind> busyKind() const;
    // Whether a job of kind runs or waits.
    bool has(JobKind kind) const;

    // Asks the running job to stop at its next check; waiting jobs stay.
    void requestStop();
    // Drops the user's jobs that wait behind another (one that may never return); whether
    // there were any. Their ends are announced as cancelled.
    bool dropWaiting();
    // Drops the waiting jobs and asks the running one to stop; their ends are not announced.
    void abandon();
    // Blocks at most ms milliseconds (forever when negative) for the running job; whether none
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
    // How long a transfer runs before its progress is shown.
    int progressDelayMs = 300;

    // Rows per part of a fetch of all rows.
    static constexpr int fetchPart = db::Session::fetchPart;
    // The rows a refresh reads first unless told: a batch of the list's.
    static constexpr int refreshFirst = 256;

signals:
    void busyChanged(bool busy);
    // A transfer's progress, every 30 ms once it has run progressDelayMs; file: the index of a
    // drop's file (an export's title) under way in files.
    void progressChanged(qint64 done, qint64 total, int file, const QStringList& files);
    // Part of a fetch of all rows.
    void rowsArrived(const db::TitleRows& rows, bool atEnd);
    void finished(const ui::JobResult& result);

private:
    using Body = std::function<void(std::stop_token, JobResult&)>;
    struct Job {
        JobKind kind;
        Body body;
    };
    void enqueue(JobKind kind, Body body);
    // Drops the waiting jobs of the list that a new filter makes pointless; stops a running one.
    void dropListJobs();
    void startNext();
    void pollProgress();

    std::unique_ptr<db::Session> m_ownSession; // when made over parts given
    db::Session& m_session;                    // the worker's while a job runs
    db::Progress m_progress;
    std::deque<Job> m_queue;
    std::optional<JobKind> m_current;
    std::shared_ptr<JobResult> m_result;
    QStringList m_files; // of the running drop or export, for progress
    bool m_running = false;
    bool m_wasBusy = false;
    bool m_abandoned = false;
    QTimer m_progressTimer;
    qint64 m_startedAt = 0;
    db::Mailbox m_mailbox; // what the worker sends to the GUI thread while a job runs
    // Last: destroyed first, waiting for a running job while the components still exist.
    db::Worker m_worker;
};

class TitleModel;

// Feeds the title list from the jobs that read it (open, fetch, refresh, sizes; a commit
// closes it) and sends the list's requests for rows and sizes as jobs. Connect it before
// anything else that listens to finished(), so that the list is up to date for them.
void feedList(TitleModel& model, JobController& jobs);

} // namespace ui

Q_DECLARE_METATYPE(ui::JobResult)
