#include "db/Writers.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QByteArray>
#include <QSysInfo>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace db {

namespace {

// Runs task(i) for each i of which at once, each on a thread of its own that borrows
// connection(i): one round trip's wait for all instead of one each. Each one's exception, or
// null.
std::vector<std::exception_ptr> onEach(const std::vector<int>& which,
                                       const std::function<Connection&(int)>& connection,
                                       const std::function<void(int)>& task) {
    std::vector<std::exception_ptr> failures(which.size());
    if (which.size() == 1) {
        try {
            task(which[0]);
        } catch (...) {
            failures[0] = std::current_exception();
        }
        return failures;
    }
    std::vector<std::jthread> threads;
    threads.reserve(which.size());
    size_t k = 0;
    try {
        for (; k < which.size(); ++k)
            threads.emplace_back([&, k] {
                const Connection::Borrow borrow(connection(which[k]));
                try {
                    task(which[k]);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
            });
    } catch (const std::system_error&) {
        // No more threads: the rest here, one after another, as the caller has them all.
        for (; k < which.size(); ++k) {
            try {
                task(which[k]);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    }
    threads.clear(); // joins
    return failures;
}

void rethrowFirst(const std::vector<std::exception_ptr>& failures) {
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

QString ownRowsSql(const char* what, bool filtered) {
    namespace row = storedfile;
    // The rows a transaction made itself are those whose record version is its own; the
    // writer's first ID bounds the scan to the rows stored since it began.
    QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ? AND RDB$RECORD_VERSION = "
                                 "CURRENT_TRANSACTION")
                      .arg(QLatin1String(what), QLatin1String(row::table), QLatin1String(row::id));
    if (filtered) sql += QStringLiteral(" AND %1 CONTAINING ?").arg(QLatin1String(row::title));
    return sql;
}

QByteArray currentUser(Transaction& transaction) {
    Query query(transaction);
    query.setSql(QStringLiteral("SELECT CURRENT_USER FROM RDB$DATABASE"));
    query.open();
    query.fetch(1);
    const QByteArray user = query.value(0, 0).toString().toUtf8();
    query.close();
    return user;
}

qint64 scalar(Transaction& transaction, const QString& sql) {
    Query query(transaction);
    query.setSql(sql);
    query.open();
    query.fetch(1);
    const qint64 value = query.value(0, 0).toLongLong();
    query.close();
    return value;
}

} // namespace

struct Writers::Writer {
    Connection connection;
    Transaction transaction{connection};
    std::unique_ptr<Query> query;
    // The generator's value before the transaction's first store: every row it stores has a
    // higher ID. -1 until then.
    qint64 floor = -1;

    void reset() noexcept {
        query.reset();
        floor = -1;
    }
    // Undoes what it holds; a failed rollback detaches, which undoes it too.
    void undo() noexcept {
        reset();
        try {
            transaction.rollback();
        } catch (const std::exception&) {
            transaction.forget();
            connection.disconnect();
        }
    }
    // A query on the rows its transaction stored itself and that contain filter (all for an
    // empty one), open.
    void openOwnRows(Query& own, const char* what, const QString& filter, const QString& tail) {
        const bool filtered = !filter.isEmpty();
        own.setSql(ownRowsSql(what, filtered) + tail);
        std::vector<QVariant> parameters{floor};
        if (filtered) parameters.emplace_back(filter);
        own.setParameters(std::move(parameters));
        own.open();
    }
};

int Writers::countFor(int files, qint64 roundTripNs, qint64 minRoundTripNs) {
    if (files < 2) return 0;
    if (minRoundTripNs <= 0) return std::min(files, defaultCount);
    if (roundTripNs < minRoundTripNs) return 0;
    constexpr qint64 perWriter = 1'250'000;
    return int(std::min<qint64>({files, defaultCount, (roundTripNs + perWriter - 1) / perWriter}));
}

Writers::Writers(const QStringList& params, int count) {
    for (int i = 0; i < count; ++i) {
        m_writers.push_back(std::make_unique<Writer>());
        m_writers.back()->connection.setParams(params);
    }
}

Writers::~Writers() {
    Use use(*this);
    rollback();
    disconnect();
}

Connection& Writers::connection(int i) {
    return m_writers[size_t(i)]->connection;
}

Transaction& Writers::transaction(int i) {
    return m_writers[size_t(i)]->transaction;
}

Query& Writers::query(int i) {
    Writer& w = *m_writers[size_t(i)];
    if (!w.transaction.isActive() || w.floor < 0) {
        w.reset();
        w.floor = scalar(w.transaction, QStringLiteral("SELECT GEN_ID(%1, 0) FROM RDB$DATABASE")
                                            .arg(QLatin1String(storedfile::generator)));
    }
    if (!w.query) {
        w.query = std::make_unique<Query>(w.transaction);
        // Columns to insert by; no row is read through it.
        w.query->setSql(
            QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(QLatin1String(storedfile::table)));
    }
    w.query->open();
    return *w.query;
}

bool Writers::holdsRows(int i) const {
    return m_writers[size_t(i)]->transaction.hasChanges();
}

bool Writers::holdsRows() const {
    for (int i = 0; i < count(); ++i)
        if (holdsRows(i)) return true;
    return false;
}

Writers::Use::Use(Writers& writers) {
    for (const auto& w : writers.m_writers)
        m_borrows.push_back(std::make_unique<Connection::Borrow>(w->connection));
}

std::vector<int> Writers::holding() const {
    std::vector<int> which;
    for (int i = 0; i < count(); ++i)
        if (holdsRows(i)) which.push_back(i);
    return which;
}

TitleRows Writers::rows(const QString& filter, std::vector<int>& owners) {
    const std::vector<int> holding = this->holding();
    std::vector<TitleRows> found(static_cast<size_t>(count()));
    rethrowFirst(onEach(
        holding, [this](int i) -> Connection& { return connection(i); },
        [&](int i) {
            Writer& w = *m_writers[size_t(i)];
            Query query(w.transaction);
            w.openOwnRows(query, "*", filter,
                          QStringLiteral(" ORDER BY %1").arg(QLatin1String(storedfile::id)));
            while (!query.atEnd())
                query.fetchTitles(4096, found[size_t(i)]);
            query.close();
        }));
    // In ID order, the order they were stored in.
    std::map<qint64, std::pair<int, int>> order;
    for (int i : holding)
        for (int r = 0; r < found[size_t(i)].size(); ++r)
            order.emplace(found[size_t(i)].id(r), std::pair{i, r});
    TitleRows rows;
    owners.clear();
    for (const auto& [id, at] : order) {
        const TitleRows& from = found[size_t(at.first)];
        const QByteArray title = from.title(at.second).toUtf8();
        rows.add(qint32(id), title.constData(), int(title.size()), from.file(at.second));
        owners.push_back(at.first);
    }
    return rows;
}

qint64 Writers::countRows(const QString& filter) {
    std::vector<qint64> counts(static_cast<size_t>(count()), 0);
    rethrowFirst(onEach(
        holding(), [this](int i) -> Connection& { return connection(i); },
        [&](int i) {
            Writer& w = *m_writers[size_t(i)];
            Query query(w.transaction);
            w.openOwnRows(query, "COUNT(*)", filter, {});
            query.fetch(1);
            counts[size_t(i)] = query.value(0, 0).toLongLong();
            query.close();
        }));
    qint64 total = 0;
    for (qint64 n : counts)
        total += n;
    return total;
}

void Writers::rollback() noexcept {
    forEachAttached([](Writer& w) { w.undo(); });
}

void Writers::forget() noexcept {
    forEachAttached([](Writer& w) {
        w.reset();
        // A prepared part stays for whoever settles it; any other is undone, or the engine
        // would refuse the detach.
        if (!w.transaction.isPrepared()) {
            try {
                w.transaction.rollback();
            } catch (const std::exception&) {
                // Its attachment is gone.
            }
        }
        w.transaction.forget();
        w.connection.disconnect();
    });
}

void Writers::releaseIfIdle(int i) noexcept {
    Writer& w = *m_writers[size_t(i)];
    if (w.transaction.isActive() && !w.transaction.hasChanges()) w.undo();
}

void Writers::disconnect() noexcept {
    forEachAttached([](Writer& w) {
        w.reset();
        w.connection.disconnect();
    });
}

void Writers::forEachAttached(const std::function<void(Writer&)>& task) noexcept {
    std::vector<int> attached;
    for (int i = 0; i < count(); ++i)
        if (m_writers[size_t(i)]->connection.isConnected()) attached.push_back(i);
    // Side by side: over a slow link each waits a round trip or two.
    try {
        onEach(
            attached, [this](int i) -> Connection& { return connection(i); },
            [&](int i) { task(*m_writers[size_t(i)]); });
    } catch (const std::exception&) {
        // No threads: one after another.
        for (int i : attached)
            task(*m_writers[size_t(i)]);
    }
}

namespace {

// The engine's transaction description (what gfix -list shows): a version byte, then items of
// a code, a length byte and that many bytes.
constexpr char kTdrVersion = 1;
constexpr char kTdrHostSite = 1;
constexpr char kTdrDatabasePath = 2;
constexpr char kTdrTransactionId = 3;
constexpr char kSitePrefix[] = "blobinserts on ";
constexpr char kSiteAttachment[] = ", attachment ";
constexpr char kSiteUser[] = " of ";

void appendItem(QByteArray& note, char code, const QByteArray& value) {
    const QByteArray cut = value.left(255);
    note += code;
    note += char(cut.size());
    note += cut;
}

// Who is deciding a prepared part: the attachment that was to commit the deciding transaction,
// and its login.
struct Decider {
    qint64 attachment = 0;
    qint64 transaction = 0;
    QByteArray user;
};

// A part's note, in the engine's own format so that an administrator's tools name it: the
// host site says which program, attachment and login left it, the path and the transaction are
// the deciding one's.
QByteArray makeNote(const Decider& d, const QByteArray& path) {
    QByteArray note(1, kTdrVersion);
    const QByteArray tail = kSiteAttachment + QByteArray::number(d.attachment) + kSiteUser + d.user;
    appendItem(note, kTdrHostSite,
               kSitePrefix +
                   QSysInfo::machineHostName().toUtf8().left(
                       qsizetype(255 - sizeof kSitePrefix - tail.size())) +
                   tail);
    appendItem(note, kTdrDatabasePath, path);
    QByteArray id;
    for (quint64 v = quint64(d.transaction); v || id.isEmpty(); v >>= 8)
        id += char(v & 0xff);
    appendItem(note, kTdrTransactionId, id);
    return note;
}

std::optional<Decider> parseNote(const QByteArray& note) {
    Decider d;
    // Earlier versions wrote "blobinserts <attachment> <decider> <user>".
    constexpr char kOldPrefix[] = "blobinserts ";
    if (note.startsWith(kOldPrefix)) {
        const QList<QByteArray> words = note.mid(qsizetype(sizeof kOldPrefix) - 1).split(' ');
        if (words.size() < 3) return std::nullopt;
        bool ok1 = false, ok2 = false;
        d.attachment = words[0].toLongLong(&ok1);
        d.transaction = words[1].toLongLong(&ok2);
        d.user = note.mid(qsizetype(sizeof kOldPrefix) - 1 + words[0].size() + words[1].size() + 2);
        if (!ok1 || !ok2) return std::nullopt;
        return d;
    }
    if (note.isEmpty() || note[0] != kTdrVersion) return std::nullopt;
    bool site = false, id = false;
    for (qsizetype i = 1; i + 2 <= note.size();) {
        const char code = note[i];
        const qsizetype length = quint8(note[i + 1]);
        const QByteArray value = note.mid(i + 2, length);
        if (value.size() != length) return std::nullopt;
        i += 2 + length;
        if (code == kTdrHostSite) {
            if (!value.startsWith(kSitePrefix)) return std::nullopt;
            const qsizetype at = value.lastIndexOf(kSiteAttachment);
            const qsizetype of = at < 0 ? -1 : value.indexOf(kSiteUser, at);
            if (of < 0) return std::nullopt;
            const qsizetype from = at + qsizetype(sizeof kSiteAttachment) - 1;
            bool ok = false;
            d.attachment = value.mid(from, of - from).toLongLong(&ok);
            if (!ok) return std::nullopt;
            d.user = value.mid(of + qsizetype(sizeof kSiteUser) - 1);
            site = true;
        } else if (code == kTdrTransactionId) {
            if (length < 1 || length > 8) return std::nullopt;
            quint64 v = 0;
            for (qsizetype k = length - 1; k >= 0; --k)
                v = (v << 8) | quint8(value[k]);
            d.transaction = qint64(v);
            id = true;
        }
    }
    if (!site || !id) return std::nullopt;
    return d;
}

// Settles the prepared transactions whose note is this program's; with only, just those of that
// note, whoever prepared them.
int settle(Connection& connection, const QByteArray& only) {
    Transaction reading(connection, Transaction::Mode::ReadCommittedReadOnly);
    struct Limbo {
        qint64 id;
        Decider decider;
    };
    // Only the login's own: another's attachments are not all in its view of MON$ATTACHMENTS.
    const QByteArray user = currentUser(reading);
    std::vector<Limbo> waiting;
    std::set<qint64> inLimbo;
    {
        Query limbo(reading);
        limbo.setSql(QStringLiteral("SELECT RDB$TRANSACTION_ID, RDB$TRANSACTION_DESCRIPTION "
                                    "FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1"));
        limbo.open();
        limbo.fetchAll();
        for (int r = 0; r < limbo.rowCount(); ++r) {
            const qint64 id = limbo.value(r, 0).toLongLong();
            inLimbo.insert(id);
            QByteArray note;
            if (const auto blob = limbo.blobId(r, 1)) {
                BlobReader reader(reading, *blob);
                char buffer[256];
                while (!reader.atEnd() && note.size() < 1024)
                    note.append(buffer, int(reader.read(buffer, sizeof buffer)));
            }
            if (!only.isEmpty() && note != only) continue;
            const std::optional<Decider> decider = parseNote(note);
            if (decider && decider->user == user) waiting.push_back({id, *decider});
        }
    }
    int settled = 0;
    std::optional<Error> failed;
    for (const Limbo& t : waiting) {
        try {
            // Its owner may be between the two phases still; once gone it decides nothing more,
            // so this is asked first.
            if (only.isEmpty() &&
                scalar(reading, QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE "
                                               "MON$ATTACHMENT_ID = %1")
                                    .arg(t.decider.attachment)) > 0)
                continue;
            bool commit = false;
            // A decider that waits itself (earlier versions prepared it first) never committed;
            // otherwise the engine says what it became.
            if (!inLimbo.contains(t.decider.transaction)) {
                Transaction decider(connection);
                switch (decider.probe(t.decider.transaction)) {
                case Transaction::Fate::Committed:
                    commit = true;
                    break;
                case Transaction::Fate::RolledBack:
                    break;
                case Transaction::Fate::Limbo:
                    // Waiting since the list was read: its owner is gone, so it never commits.
                    decider.rollback();
                    break;
                case Transaction::Fate::Active:
                case Transaction::Fate::Unknown:
                    continue;
                }
            }
            Transaction waitingOne(connection);
            waitingOne.reconnect(t.id);
            try {
                if (commit)
                    waitingOne.commit();
                else
                    waitingOne.rollback();
            } catch (const Error&) {
                // Left as it is: its destructor must not undo a part decided as committed.
                waitingOne.forget();
                throw;
            }
            ++settled;
        } catch (const Error& e) {
            // The others are settled all the same.
            if (e.isConnectionLost()) throw;
            if (!failed) failed = e;
        }
    }
    reading.commit();
    if (failed && settled == 0) throw *failed;
    return settled;
}

Decider deciderOf(Transaction& main) {
    Query query(main);
    query.setSql(QStringLiteral(
        "SELECT CURRENT_CONNECTION, CURRENT_TRANSACTION, CURRENT_USER FROM RDB$DATABASE"));
    query.open();
    query.fetch(1);
    Decider d{query.value(0, 0).toLongLong(), query.value(0, 1).toLongLong(),
              query.value(0, 2).toString().toUtf8()};
    query.close();
    return d;
}

void undoAll(Transaction& main, Writers& writers) {
    try {
        main.rollback();
    } catch (const Error&) {
        // Main's attachment is gone, and the engine undid its part.
    }
    writers.rollback();
}

void sendDecidingCommit(Transaction& main, CommitTicket* ticket) {
    if (onDecidingCommit) onDecidingCommit(false);
    // From here on the server may have committed whatever this call reports.
    if (ticket) ticket->sent = true;
    main.commit();
    if (onDecidingCommit) onDecidingCommit(true);
}

} // namespace

std::function<void(bool)> onDecidingCommit;

int settleLimbo(Connection& connection) {
    return settle(connection, {});
}

QByteArray prepareTogether(Transaction& main, Writers& writers, CommitTicket* ticket) {
    const Writers::Use use(writers);
    const std::vector<int> holding = writers.holding();
    try {
        const Decider decider = deciderOf(main);
        if (ticket) *ticket = {decider.attachment, decider.transaction, false};
        const QByteArray note = makeNote(decider, main.connection().databaseName().toUtf8());
        // Main decides by its own commit, so it is never prepared: a program that ends before
        // that commit leaves it undone by the engine, and the parts are rolled back by it.
        rethrowFirst(onEach(
            holding, [&writers](int i) -> Connection& { return writers.connection(i); },
            [&](int i) { writers.transaction(i).prepare(note); }));
        return note;
    } catch (...) {
        undoAll(main, writers);
        throw;
    }
}

std::vector<int> commitPrepared(Transaction& main, Writers& writers, const QByteArray& note,
                                CommitTicket* ticket) {
    const Writers::Use use(writers);
    std::vector<int> prepared;
    for (int i = 0; i < writers.count(); ++i)
        if (writers.transaction(i).isPrepared()) prepared.push_back(i);
    try {
        sendDecidingCommit(main, ticket);
    } catch (const Error& e) {
        if (!e.isConnectionLost()) {
            undoAll(main, writers);
            throw;
        }
        // Whether the server got the commit is not known: the writers stay prepared, and
        // whoever settles them next goes by what main's transaction became.
        writers.forget();
        throw;
    }
    // Decided: whatever does not commit now is committed by the next settling.
    const auto failures = onEach(
        prepared, [&writers](int i) -> Connection& { return writers.connection(i); },
        [&](int i) { writers.transaction(i).commit(); });
    std::vector<int> left;
    for (size_t k = 0; k < prepared.size(); ++k)
        if (failures[k]) left.push_back(prepared[k]);
    if (left.empty()) return left;
    writers.forget();
    try {
        if (settle(main.connection(), note) >= int(left.size())) left.clear();
    } catch (const Error&) {
        // Left to settleLimbo on a later connect.
    }
    return left;
}

std::vector<int> commitTogether(Transaction& main, Writers* writers, CommitTicket* ticket) {
    if (writers) {
        const Writers::Use use(*writers);
        for (int i = 0; i < writers->count(); ++i)
            writers->releaseIfIdle(i);
    }
    if (!writers || !writers->holdsRows()) {
        if (!main.isActive()) return {};
        if (ticket) {
            const Decider d = deciderOf(main);
            *ticket = {d.attachment, d.transaction, false};
        }
        sendDecidingCommit(main, ticket);
        return {};
    }
    return commitPrepared(main, *writers, prepareTogether(main, *writers, ticket), ticket);
}

CommitState commitStateOf(Connection& connection, const CommitTicket& ticket) {
    if (!ticket.sent || ticket.transaction <= 0) return CommitState::NotCommitted;
    {
        // The server may hold the old attachment still, its link not yet seen gone, and with
        // it a transaction that could yet commit: ended here, so that what it became is final.
        Transaction ending(connection);
        ending.executeImmediate(
            QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1")
                .arg(ticket.attachment));
        ending.commit();
    }
    Transaction probe(connection);
    switch (probe.probe(ticket.transaction)) {
    case Transaction::Fate::Committed:
        return CommitState::Committed;
    case Transaction::Fate::RolledBack:
        return CommitState::NotCommitted;
    case Transaction::Fate::Limbo:
        probe.rollback();
        return CommitState::NotCommitted;
    case Transaction::Fate::Active:
    case Transaction::Fate::Unknown:
        break;
    }
    return CommitState::Unknown;
}

} // namespace db
