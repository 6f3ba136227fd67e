#pragma once

#include "db/Connection.h"
#include "db/InfoRows.h"
#include "db/ListSql.h"
#include "db/PartStore.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/TitleRows.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Writers.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

namespace db {

class Lanes;

// Rows of the list that a read brought: until the count asked for or the end, and the title
// column's name as the database reports it.
struct ListRows {
    TitleRows rows;
    bool atEnd = false;
    QString header;
};

// What a store or a drop did: the files tried, those not stored (a drop's folders that could
// not be listed first, unlisted of them), how many were and which.
struct StoreRun {
    Outcome outcome = Outcome::Finished;
    QStringList files;
    std::vector<StoreFailure> failures;
    int unlisted = 0;
    int stored = 0;
    // Now held by the session's transactions; when the run threw a lost attachment, those it
    // had stored, gone with them.
    QStringList storedFiles;
    // Stored files whose bytes another row has already, and the title of the first such row.
    std::vector<std::pair<QString, QString>> alreadyStored;
};

// What a verify found: how many stored files were read and compared, how many of them had no
// checksum (one is recorded now), those whose bytes differ from it (by title) and those that
// could not be read.
struct VerifyRun {
    Outcome outcome = Outcome::Finished;
    int checked = 0;
    int firstTime = 0;
    QStringList differs;
    std::vector<StoreFailure> unreadable; // path: the row's title
};

// What a commit did.
struct CommitRun {
    // Sent before the attachment was found gone, so the server may have kept it: reckon() tells.
    bool sent = false;
    // It spanned the writers and failed, which undid all of it: every handle was let go of, as
    // when the attachment is found gone.
    bool connectionLost = false;
    // Stored files committed whose rows wait to be made visible by the next open.
    int waitingFiles = 0;
};

// What became of a commit whose answer was lost, and how many waiting parts were settled.
struct Reckoning {
    CommitState state = CommitState::Unknown;
    int settled = 0;
};

// A user's session on one database: the connection, the list's read-only transaction and query,
// the write transaction and query that take over with the first change, and the extra
// attachments (lanes for side reads, writers for side by side stores) with the rows each writer
// holds. The methods that reach the engine run on the thread that owns the connection (a
// db::Worker's while it runs a job); failures are db::Error, a lost attachment's after
// forgetConnection() in work().
//
// While a transfer runs, the list's reads (fetch, refresh, filter, count, blobSize) and a save
// may run on the thread beside it (see Connection, workBeside()): the list has queries of its
// own, never the one the changes go through, and its state is behind one lock, which a read
// holds while it reads and a change that moves the list to another transaction takes.
class Session {
public:
    // Owns its parts: the list reads in a read-only, read committed transaction until the first
    // change, so that an idle session holds no write transaction on a server and sees the
    // others' commits.
    Session();
    // Works on parts made elsewhere, which outlive it; without a read pair the list reads in the
    // write transaction from the start.
    Session(Connection& connection, Transaction& transaction, Query& query,
            Transaction* readTransaction = nullptr, Query* readQuery = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Connection& connection() { return m_connection; }
    Transaction& transaction() { return m_transaction; }
    Query& query() { return m_query; }
    // The creation script's runner, on the connection and the write transaction.
    Script& script() { return m_script; }

    // Bytes per range of a side read, and the round trip from which lanes and writers start
    // (see db::SideReads, db::Writers::countFor). Set between jobs.
    qint64 sideRangeBytes = SideReads{}.rangeBytes;
    qint64 sideMinRoundTripNs = SideReads{}.minRoundTripNs;
    // Rows per part of a read of all rows.
    static constexpr int fetchPart = 4096;
    // From which size and round trip one stored file goes in parts over the writers (see
    // db::parts::countFor). Set between jobs.
    qint64 partMinBytes = parts::defaultMinBytes;
    qint64 partMinRoundTripNs = parts::defaultMinRoundTripNs;

    // Runs one job's calls: the writers are the calling thread's while they run, and an
    // attachment found gone on the way lets go of every handle (connectionLost says so) before
    // the error goes on. A connect that fails loses nothing.
    void work(const std::function<void()>& calls, bool& connectionLost);
    // Runs one job's calls on the thread beside a transfer: only the list's reads and a save.
    // The writers stay the transfer's, and an attachment found gone is the transfer's to let
    // go of (it meets the same failure): connectionLost only says that it was.
    void workBeside(const std::function<void()>& calls, bool& connectionLost);
    // Whether the list's reads and a save may run beside the transfer that starts now, on the
    // thread that starts it: attached, and no writer holds rows (their attachments are the
    // transfer's thread's while it runs).
    bool readsBeside() const;

    // Connects (the before-connect callback creates the database on the first run), opens the
    // list with filter (empty: all) and fetches its first rows. When another program has the
    // local database open, holder gets its process, if it is known, before the error goes on.
    void open(int rows, const QString& filter, ListRows& out,
              std::optional<qint64>* holder = nullptr);
    // Whether the database has TEST_INFO, as the last connect found (or made) it where the
    // login may: without it the list has only its titles, and the filter matches them as before.
    bool hasInfo() const { return m_hasInfo; }
    // Reads up to most stored files that TEST_INFO lacks (oldest ID first) and records theirs,
    // each in a short transaction of its own on the session's attachment; how many rows it
    // read, 0 once none is left. Rows this session changed and did not commit wait.
    int backfill(int most, std::stop_token stop = {});
    // Reads the rows with these IDs (none: all rows) whole and compares each with its SHA-256,
    // recording the info of those that had none.
    VerifyRun verify(const std::vector<qint64>& ids, std::stop_token stop = {},
                     Progress* progress = nullptr);

    // After an open that connected: settles what another program left between a commit's two
    // phases; how many parts. Nothing once done for that connect.
    int settle();
    // More rows; rows < 0: all of them. With part, more than a part's rows are handed to it as
    // they come (the end included).
    void fetch(int rows, ListRows& out, std::stop_token stop = {},
               const std::function<void(TitleRows&& part, bool atEnd)>& part = {});
    // The list again from the start, as many rows as before: first rows, then the rest part by
    // part until rows or a stop.
    void refresh(int rows, int first, ListRows& out, std::stop_token stop = {});
    // The list again, only the titles that contain text (ASCII letters in either case; empty:
    // all), kept for every later read of the list.
    void filter(const QString& text, int rows, ListRows& out);
    // How many titles contain text, in the list's transaction, the writers' rows included.
    qint64 count(const QString& text);
    // The same titles' count and what the info table knows of their sizes and playing times;
    // the writers' rows count as unknown there.
    ListTotals totals(const QString& text);
    // The columns and order of every later read of the list; the list is read anew only by the
    // next open, filter or show.
    void setListView(const ListView& view);
    // The list again in view's columns and order, through the filter kept.
    void show(const ListView& view, int rows, ListRows& out);
    qint64 blobSize(qint64 id, BlobId file);
    // The rows with these IDs (in no set order), and the rows titled title exactly (in ID
    // order), as the list's transaction sees them; the writers' uncommitted rows are not among
    // them.
    TitleRows rowsWithIds(const std::vector<qint64>& ids);
    TitleRows rowsTitled(const QString& title);

    void store(const QString& path, StoreRun& out, std::stop_token stop = {},
               Progress* progress = nullptr);
    // Walks the dropped paths (listed gets the files found) and stores the files, side by side
    // over the writers where the link makes that pay.
    void drop(const QStringList& paths, StoreRun& out, std::stop_token stop = {},
              Progress* progress = nullptr,
              const std::function<void(const QStringList& files)>& listed = {});
    // Row id's BLOB to path, in the transaction that holds the row; title names the row where
    // its failure does (another desktop deleted it meanwhile).
    Outcome save(qint64 id, std::optional<BlobId> file, const QString& path, const QString& title,
                 std::stop_token stop = {}, Progress* progress = nullptr,
                 Durability durability = Durability::Synced);
    // Row id's BLOB handed to write piece by piece, in the transaction that holds the row: for a
    // target that is a stream (standard output), not a file. Nothing for an empty file. Ends
    // early, Cancelled, on a stop or when write returns false.
    Outcome read(qint64 id, std::optional<BlobId> file,
                 const std::function<bool(const char* data, qint64 size)>& write,
                 std::stop_token stop = {});
    // The items into their files in one run; titles (one per item) name them in the failures.
    Outcome exportFiles(const std::vector<ExportItem>& items, const QStringList& titles,
                        ExistingPolicy existing, std::vector<StoreFailure>& failures,
                        std::stop_token stop = {}, Progress* progress = nullptr);
    // Deletes the rows, all or none across the attachments that hold them; the one another
    // transaction held goes into failedId.
    void remove(const std::vector<qint64>& ids, qint64* failedId = nullptr);
    // Gives row id the title; returns it as stored (cut as a store cuts a name).
    QString rename(qint64 id, const QString& title);
    // The title a rename stores from what the user typed: trailing blanks go as the column drops
    // them, and what is left must name the file (Error::Kind::EmptyTitle). Nothing when it is
    // current already. Calls no engine: any thread.
    static std::optional<QString> renamedTitle(const QString& typed, const QString& current);
    // Commits the write transaction and the writers' as one (db::commitTogether); the list's
    // cursor is closed, whether it succeeds or not.
    void commit(CommitRun& out);
    // Once connected again after a commit that was sent: what became of it.
    Reckoning reckon();
    // Undoes every change since the last commit.
    void rollback();
    // Lets go of every handle of a connection that is gone, and of what the writers hold.
    void forgetConnection() noexcept;

    // Whether ending needs calls into the engine: the connection or a writer is attached.
    bool needsEnd() const;
    // Detaches the lanes; for when nothing else is attached, on any thread that may.
    void detachLanes();
    // The last calls: a pending row is dropped, never posted, what was not committed is undone,
    // and every attachment ends.
    void end();

private:
    struct Parts;
    Session(std::unique_ptr<Parts> parts);
    // The list's query and the transaction BLOBs are read in; the write pair once anything was
    // changed, so that the session's own uncommitted rows are seen.
    Query& listQuery() { return m_writing || !m_readQuery ? m_listQuery : *m_readQuery; }
    Transaction& readingTransaction() {
        return m_writing || !m_readTransaction ? m_transaction : *m_readTransaction;
    }
    // Both list queries read the titles containing text from their next run on.
    void setFilter(const QString& text);
    // Opens the list's query, its header and first rows, the writers' rows after them.
    void openList(int rows, ListRows& out);
    // The first change moves the list to the write transaction, open for the change.
    void startWriting();
    class ListRead;
    // Between a store's segments: waits while a read of the list is under way.
    void giveWayToList();
    // On the thread beside a transfer nothing connects: the transfer's thread does that.
    void connectUnlessBeside();

    // The side reads of row id, or none for a local database.
    SideReads sideReads(qint64 id);
    // The transaction that holds row id: its writer's for a row stored side by side and not
    // committed yet, else the one the list reads in.
    Transaction& holderOf(qint64 id);
    int writerOf(qint64 id) const;
    // How many writers a drop of files stores over; 0: the session's own attachment.
    int writersFor(int files);
    // How many parts a store of the file at path goes in; none for one handle.
    int partsFor(const QString& path);
    // The writers' rows that the filter lets through, read as the list starts and added to it
    // once its own cursor is at the end.
    void readWritersRows();
    void addWritersRows(TitleRows& rows, bool atEnd);
    void forgetWritersRows();

    std::unique_ptr<Parts> m_parts; // null when the parts are someone else's
    Connection& m_connection;
    Transaction& m_transaction;
    Query& m_query;
    Transaction* m_readTransaction;
    Query* m_readQuery;
    Query m_listQuery{
        m_transaction}; // the list's on the write transaction; m_query takes the changes
    Script m_script;
    // The list's state: which query and transaction it reads in, the filter, the writers' rows.
    std::mutex m_listMutex;
    int m_readersOfReadTransaction = 0;         // saves beside that read in it
    std::atomic<int> m_listReadsWaiting{0};     // reads of the list under way or waiting for it
    bool m_writing = false;                     // a change was made since the last commit
    bool m_settle = false;                      // an open connected, and settle() has not run since
    CommitTicket m_lostCommit;                  // the last commit whose answer was lost
    std::unique_ptr<Lanes> m_lanes;             // made on the first side read
    std::unique_ptr<Writers> m_writers;         // made on the first side by side drop
    std::unordered_map<qint64, int> m_writerOf; // rows the writers hold, and which holds each
    TitleRows m_writersRows;
    bool m_writersRowsPending = false;
    QString m_filterText; // what the list's rows contain
    bool m_hasInfo = false;
    // Rows the write transaction deleted or renamed: the backfill leaves them until it ends.
    QSet<qint64> m_touched;
    // The backfill's place: rows up to it were tried on this connect.
    qint64 m_backfilledTo = 0;
    bool m_orphansDropped = false;
    // Reads row u whole into a scratch file, its SHA-256 into sum; facts, when given, gets
    // what TagLib reads of the copy.
    void readWhole(Transaction& transaction, const info::Unread& u, QByteArray& sum,
                   info::Facts* facts, std::stop_token stop, Progress* progress);
    // Records the facts of row u in a short transaction of its own; false when the row is gone.
    bool recordRead(const info::Unread& u, const info::Facts& facts);
    // The recorded checksum of row id, empty when there is none.
    QByteArray checksumOf(qint64 id);
    ListView m_view;         // the list's columns and order
    bool m_hasGrams = false; // the filter's gram table is there
    // The generator's value when every stored file last had an info row with a folded text;
    // -1: not known. A filter skips the scan of TEST for titles without info while it holds.
    std::atomic<qint64> m_allKnownAt{-1};
    // How a read through this filter finds its rows.
    listsql::FilterPlan planFor(const QString& text);
    // Whether a big store may go in parts (db::storeFileByParts); unknown until one asks.
    std::optional<bool> m_partsAllowed;
};

} // namespace db
