#include "db/Transaction.h"

#include "db/Connection.h"
#include "db/Isc_p.h"

#include <QByteArray>
#include <algorithm>

namespace db {

namespace {

// isc_start_multiple takes an array of these.
struct TransactionBlock {
    isc_db_handle* database;
    long tpbLength;
    const char* tpb;
};

const char kTpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_nowait};
const char kReadTpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                         isc_tpb_read, isc_tpb_nowait};

} // namespace

Transaction::Transaction(Connection& connection, Mode mode)
    : m_connection(connection), m_mode(mode) {}

Transaction::~Transaction() {
    if (!m_handle) return;
    ISC_STATUS_ARRAY status;
    if (Client::isLoaded()) api().rollback_transaction(status, &m_handle);
    m_handle = 0;
}

void Transaction::start() {
    m_connection.checkThread();
    if (m_handle) return;
    if (!m_connection.isConnected()) m_connection.connect();
    // Connecting may have run a creation script in this very transaction.
    if (m_handle) return;
    const bool snapshot = m_mode == Mode::Snapshot;
    TransactionBlock block{&m_connection.m_handle, long(snapshot ? sizeof kTpb : sizeof kReadTpb),
                           snapshot ? kTpb : kReadTpb};
    ISC_STATUS_ARRAY status;
    api().start_multiple(status, &m_handle, 1, &block);
    check(status);
    m_changed = false;
}

Handle* Transaction::handle() {
    m_connection.checkThread();
    start();
    return &m_handle;
}

Handle* Transaction::database() {
    m_connection.checkThread();
    start();
    return &m_connection.m_handle;
}

void Transaction::commit() {
    if (!m_handle) return;
    m_connection.checkThread();
    for (auto& [id, hook] : m_beforeCommit)
        hook();
    ISC_STATUS_ARRAY status;
    const Api& isc = api();
    if (isc.commit_transaction(status, &m_handle) && isc.commit_transaction(status, &m_handle))
        fail(status);
    m_handle = 0;
    m_changed = false;
}

void Transaction::fail(const std::intptr_t* status) {
    Error error = statusError(status);
    // With the attachment gone nothing can end this transaction; let go of both handles so
    // that the next use connects afresh.
    if (error.isConnectionLost()) {
        forget();
        m_connection.disconnect();
    }
    throw error;
}

void Transaction::rollback() {
    if (!m_handle) return;
    m_connection.checkThread();
    ISC_STATUS_ARRAY status;
    if (api().rollback_transaction(status, &m_handle)) fail(status);
    m_handle = 0;
    m_changed = false;
}

void Transaction::executeImmediate(const QString& statement) {
    Handle* tr = handle();
    const QByteArray sql = statement.toUtf8();
    ISC_STATUS_ARRAY status;
    api().dsql_execute_immediate(status, &m_connection.m_handle, tr, 0, sql.constData(),
                                 SQL_DIALECT_V6, nullptr);
    check(status);
    // The client clears the handle when the statement was a COMMIT or ROLLBACK.
    if (m_handle) m_changed = true;
}

int Transaction::addBeforeCommit(std::function<void()> hook) {
    m_beforeCommit.emplace_back(++m_nextHook, std::move(hook));
    return m_nextHook;
}

void Transaction::removeBeforeCommit(int id) {
    std::erase_if(m_beforeCommit, [id](const auto& entry) { return entry.first == id; });
}

} // namespace db
