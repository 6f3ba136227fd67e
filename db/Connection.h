#pragma once

#include "db/Client.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace db {

// One attachment, configured by a list of NAME=value parameters:
// PATH, USER NAME, PASSWORD, SERVER, an optional PROTOCOL and an optional CONNECT TIMEOUT
// (seconds a server connection waits for the server's answer; without it the client
// library's own, 180 s unless its firebird.conf says otherwise).
//
// Threads: one thread at a time uses a connection and everything made on it (its transaction,
// queries, scripts and BLOBs). That thread is the connection's owner: the one that made it,
// or, while a db::Worker runs a job on it, the worker's thread. Every call that reaches the
// engine checks the owner first and throws db::Error from any other thread, so two threads
// never call the engine on one attachment together. Destructors do not check: the owner of a
// Worker destroys it (which waits for its job) before the connection.
//
// One exception: while a worker runs a transfer, a second worker (db::Worker::Role::Beside)
// may read on the same attachment with objects of its own. The client library serialises the
// calls of both threads on the attachment, so the engine sees them one after another; what the
// two threads share in this program (the session's list state) is the session's to guard.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setParams(const QStringList& params) { m_params = params; }
    const QStringList& params() const { return m_params; }
    QString param(const QString& name) const;
    void setParam(const QString& name, const QString& value);

    // Anything but a PROTOCOL of NETBEUI, TCP/IP or NOVELL is local.
    bool isLocal() const;
    // What the client library is given: the PATH, or "SERVER:PATH" when not local.
    QString databaseName() const;
    // "HOST:PORT" of the server from SERVER's "host/port" (port 3050 when it names none);
    // empty when local.
    QString serverAddress() const;

    // Runs before every connect; may attach the connection itself (first-run creation).
    std::function<void(Connection&)> beforeConnect;

    // Fires beforeConnect, then attaches unless that already happened. A server that gives no
    // answer within the CONNECT TIMEOUT throws Error::Kind::Unreachable. A local database that
    // a program with another lock folder has open throws Error::Kind::InUse: the two engines
    // would not see each other's locks.
    void connect();
    bool isConnected() const { return m_handle != 0; }
    void disconnect();

    // Executes a CREATE DATABASE statement without an attachment and keeps the attachment it
    // returns. Fails if already attached. file: the local file the statement makes when it is
    // not the connection's own database.
    void createDatabase(const QString& statement, const QString& file = {});

    // The database's page size; needs an attachment.
    int pageSize() const;

    // Throws unless the calling thread owns the connection.
    void checkThread() const;
    bool isOwnedByThisThread() const {
        const std::thread::id self = std::this_thread::get_id();
        return m_owner.load() == self || m_beside.load() == self;
    }
    // Whether the calling thread is the one beside the owner's.
    bool isBesideThread() const { return m_beside.load() == std::this_thread::get_id(); }

    // Makes the calling thread the owner while it lives, then gives the connection back: for
    // extra attachments that a job on another thread works with. Whoever borrows makes sure
    // that the owner does not use the connection meanwhile.
    class Borrow {
    public:
        explicit Borrow(Connection& connection)
            : m_connection(connection),
              m_previous(connection.m_owner.exchange(std::this_thread::get_id())) {}
        ~Borrow() { m_connection.m_owner = m_previous; }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;

    private:
        Connection& m_connection;
        std::thread::id m_previous;
    };

    // Whether path names the local database file this connection is attached to: the same
    // file by device and inode, whatever the path, link or case.
    bool isDatabaseFile(const QString& path) const;

private:
    friend class Transaction;
    friend class Worker;
    // Of file, or when empty of the connection's local database.
    void rememberFile(const QString& file = {});
    void detach() noexcept;
    void releaseGuard() noexcept;

    Handle m_handle = 0;
    std::atomic<std::thread::id> m_owner{std::this_thread::get_id()};
    std::atomic<std::thread::id> m_beside{}; // a beside worker's thread while it runs a job
    QStringList m_params;
    // Device and inode of the attached local file; both 0 when none.
    quint64 m_device = 0, m_inode = 0;
    // The local database file, open for the lock that says which lock folder its engine uses
    // (see guardFile in Connection.cpp); -1 when none.
    int m_guard = -1;
};

// The one other process that has the file open, found among the descriptors /proc lists: the
// engine keeps its database file open while attached. None when no other process has, or more
// than one, or when those that have are not this user's to look into.
std::optional<qint64> otherProcessHolding(const QString& path);

} // namespace db
