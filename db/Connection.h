#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <ibase.h>

namespace db {

// One attachment, configured by a list of NAME=value parameters:
// PATH, USER NAME, PASSWORD, SERVER and an optional PROTOCOL.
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

    // Runs before every connect; may attach the connection itself (first-run creation).
    std::function<void(Connection&)> beforeConnect;

    // Fires beforeConnect, then attaches unless that already happened.
    void connect();
    bool isConnected() const { return m_handle != 0; }
    void disconnect();

    // Executes a CREATE DATABASE statement without an attachment and keeps the attachment it
    // returns. Fails if already attached.
    void createDatabase(const QString& statement);

    // The database's page size; needs an attachment.
    int pageSize() const;

    // Whether path names the local database file this connection is attached to: the same
    // file by device and inode, whatever the path, link or case.
    bool isDatabaseFile(const QString& path) const;

private:
    friend class Transaction;
    void rememberFile();

    isc_db_handle m_handle = 0;
    QStringList m_params;
    // Device and inode of the attached local file; both 0 when none.
    quint64 m_device = 0, m_inode = 0;
};

} // namespace db
