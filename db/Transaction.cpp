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

// Without an undo log: the engine marks a write transaction that it undid through its undo
// log as committed, so that after a lost commit the server could not tell an undone one (the
// commit never arrived) from a kept one; without it, undone is "rolled back".
const char kTpb[] = {isc_tpb_version3, isc_tpb_concurrency,  isc_tpb_write,
                     isc_tpb_nowait,   isc_tpb_ignore_limbo, isc_tpb_no_auto_undo};
const char kReadTpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                         isc_tpb_read,     isc_tpb_nowait,         isc_tpb_ignore_limbo};
const char kSnapshotReadTpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_read,
                                 isc_tpb_nowait, isc_tpb_ignore_limbo};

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
    TransactionBlock block{&m_connection.m_handle, long(sizeof kTpb), kTpb};
    if (m_mode == Mode::ReadCommittedReadOnly)
        block = {&m_connection.m_handle, long(sizeof kReadTpb), kReadTpb};
    else if (m_mode == Mode::SnapshotReadOnly)
        block = {&m_connection.m_handle, long(sizeof kSnapshotReadTpb), kSnapshotReadTpb};
    ISC_STATUS_ARRAY status;
    api().start_multiple(status, &m_handle, 1, &block);
    check(status);
    m_changed = false;
    m_prepared = false;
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
    if (!m_prepared) runBeforeCommit();
    ISC_STATUS_ARRAY status;
    const Api& isc = api();
    if (isc.commit_transaction(status, &m_handle) && isc.commit_transaction(status, &m_handle))
        fail(status);
    m_handle = 0;
    m_changed = false;
    m_prepared = false;
}

void Transaction::prepare(const QByteArray& message) {
    Handle* tr = handle();
    runBeforeCommit();
    ISC_STATUS_ARRAY status;
    if (api().prepare_transaction2(status, tr, ISC_USHORT(message.size()),
                                   reinterpret_cast<const ISC_UCHAR*>(message.constData())))
        fail(status);
    m_prepared = true;
}

namespace {

// The engine takes the number in 4 bytes, or 8 for one that does not fit.
bool reconnectTo(ISC_STATUS* status, Handle* database, Handle* transaction, qint64 id) {
    const qint32 small = qint32(id);
    const qint64 big = id;
    const bool fits = small == id;
    return api().reconnect_transaction(status, database, transaction,
                                       short(fits ? sizeof small : sizeof big),
                                       fits ? reinterpret_cast<const ISC_SCHAR*>(&small)
                                            : reinterpret_cast<const ISC_SCHAR*>(&big)) == 0;
}

} // namespace

void Transaction::reconnect(qint64 id) {
    m_connection.checkThread();
    if (m_handle) throw Error(QStringLiteral("The transaction is still active"));
    if (!m_connection.isConnected()) m_connection.connect();
    ISC_STATUS_ARRAY status;
    reconnectTo(status, &m_connection.m_handle, &m_handle, id);
    check(status);
    m_changed = true;
    m_prepared = true;
}

Transaction::Fate Transaction::probe(qint64 id) {
    m_connection.checkThread();
    if (m_handle) throw Error(QStringLiteral("The transaction is still active"));
    if (!m_connection.isConnected()) m_connection.connect();
    ISC_STATUS_ARRAY status;
    if (reconnectTo(status, &m_connection.m_handle, &m_handle, id)) {
        m_changed = true;
        m_prepared = true;
        return Fate::Limbo;
    }
    // A transaction not in limbo is refused with what it became: isc_no_recon, then
    // isc_tra_state with its number and its state as the engine names it.
    const ISC_STATUS* s = status;
    if (s[0] != isc_arg_gds || s[1] != isc_no_recon) check(status);
    for (s += 2; *s != isc_arg_end; s += 2) {
        if (s[0] != isc_arg_gds || s[1] != isc_tra_state) continue;
        const ISC_STATUS* arg = s + 2;
        // The number, then the state, each as text.
        if (arg[0] != isc_arg_string || arg[2] != isc_arg_string) break;
        const QByteArray state(reinterpret_cast<const char*>(arg[3]));
        if (state == "committed") return Fate::Committed;
        if (state == "rolled back") return Fate::RolledBack;
        if (state == "active") return Fate::Active;
        break;
    }
    return Fate::Unknown;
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
    m_prepared = false;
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
    const std::lock_guard lock(m_hooksMutex);
    m_beforeCommit.emplace_back(++m_nextHook, std::move(hook));
    return m_nextHook;
}

void Transaction::removeBeforeCommit(int id) {
    const std::lock_guard lock(m_hooksMutex);
    std::erase_if(m_beforeCommit, [id](const auto& entry) { return entry.first == id; });
}

void Transaction::runBeforeCommit() {
    // The hooks close queries, which neither add nor remove one.
    const std::lock_guard lock(m_hooksMutex);
    for (auto& [id, hook] : m_beforeCommit)
        hook();
}

} // namespace db
