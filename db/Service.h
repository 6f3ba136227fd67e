#pragma once

#include "db/Client.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace db {

// One attachment to a service manager: the embedded engine's ("service_mgr") or a server's
// ("host/port:service_mgr"). It runs one service at a time, started with start() and fed and
// read with query(). Detaching ends the attachment; a service still running then loses its
// reader, and one that streams through it fails.
class Service {
public:
    Service() = default;
    ~Service();
    Service(Service&& other) noexcept;
    Service& operator=(Service&& other) noexcept;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // server: "host/port" of a server, empty for the embedded engine's own.
    void attach(const QString& server, const QString& user, const QString& password);
    bool isAttached() const { return m_handle != 0; }
    void detach() noexcept;

    // spb: the action and its parameters. writes: the file the service writes, or the folder it
    // goes in, which a full disk's error names (Error::Kind::NoSpace).
    void start(const QByteArray& spb, const QString& writes = {});
    // One round of the service's conversation: send (may be empty) and the items asked for;
    // the answer as the client wrote it, up to capacity bytes.
    QByteArray query(const QByteArray& send, const QByteArray& items, int capacity);

private:
    Handle m_handle = 0;
    [[noreturn]] void fail(const std::intptr_t* status) const;

    QString m_password; // masked in the engine's lines
    QString m_writes;
};

} // namespace db
