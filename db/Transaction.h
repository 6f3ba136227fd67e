#pragma once

#include "db/Client.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace db {

class Connection;

// A transaction on one connection, started on demand and rolled back if still open when
// destroyed: by default snapshot, read-write, no wait; or read-only read-committed, which sees
// other transactions' commits and holds back no garbage collection; or a read-only snapshot,
// which keeps every version it sees from garbage collection until it ends. All pass over rows
// whose transaction waits between the two phases of a commit (they are not committed yet),
// instead of failing on them.
class Transaction {
public:
    enum class Mode { Snapshot, ReadCommittedReadOnly, SnapshotReadOnly };
    explicit Transaction(Connection& connection, Mode mode = Mode::Snapshot);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Connection& connection() const { return m_connection; }
    // Whether what it sees stays as it was until it ends: a BLOB id it read stays readable.
    bool keepsVersions() const { return m_mode != Mode::ReadCommittedReadOnly; }

    void start(); // no-op while active
    bool isActive() const { return m_handle != 0; }

    // Commits for good: runs the before-commit hooks (queries post pending rows and close),
    // then commits; a failed commit is retried once. Nothing happens when not active.
    void commit();
    void rollback();
    // The first of a commit's two phases, for a commit spanning attachments: runs the
    // before-commit hooks and prepares, keeping message with the transaction in the database
    // while it waits for commit() or rollback(), so that whoever finds it left there (the
    // program ended in between) can tell which way to settle it.
    void prepare(const QByteArray& message);
    bool isPrepared() const { return m_handle != 0 && m_prepared; }
    // Takes over transaction id, left prepared by an attachment that is gone, to commit() or
    // rollback() it.
    void reconnect(qint64 id);
    // What became of transaction id, as the engine's record of every transaction has it.
    // Limbo: it waits between the two phases, and this now holds it, to commit() or
    // rollback(). Active: it runs still (or died so recently that the engine has not seen).
    enum class Fate { Committed, RolledBack, Limbo, Active, Unknown };
    Fate probe(qint64 id);
    // Lets go of a transaction whose attachment is gone, without asking the engine.
    void forget() noexcept {
        m_handle = 0;
        m_changed = false;
        m_prepared = false;
    }

    // Whether this transaction has written anything since it started.
    bool hasChanges() const { return isActive() && m_changed; }
    void markChanged() { m_changed = true; }

    // Executes one statement at once within the transaction, starting it if needed. A COMMIT or
    // ROLLBACK statement ends the transaction.
    void executeImmediate(const QString& statement);

    // Hooks run by commit() before the commit itself, in the order added.
    int addBeforeCommit(std::function<void()> hook);
    void removeBeforeCommit(int id);

private:
    friend class Query;
    friend class Command;
    friend class BlobWriter;
    friend class BlobReader;
    // Both check the thread and start the transaction when needed.
    Handle* handle();
    Handle* database();
    [[noreturn]] void fail(const std::intptr_t* status);
    void runBeforeCommit();

    Connection& m_connection;
    Mode m_mode;
    Handle m_handle = 0;
    bool m_changed = false;
    bool m_prepared = false;
    // A query made on a thread beside the owner's adds and removes its hook meanwhile.
    std::mutex m_hooksMutex;
    int m_nextHook = 0;
    std::vector<std::pair<int, std::function<void()>>> m_beforeCommit;
};

} // namespace db
