#include "db/Writers.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QByteArray>
#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

namespace db {

namespace {

constexpr char kNotePrefix[] = "blobinserts ";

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

// Settles the prepared transactions whose note is this program's; with only, just those of that
// note, whoever prepared them.
int settle(Connection& connection, const QByteArray& only) {
    Transaction reading(connection, Transaction::Mode::ReadCommittedReadOnly);
    struct Limbo {
        qint64 id;
        qint64 attachment;
        qint64 decider;
    };
    // Only the login's own: another's attachments are not all in its view of MON$ATTACHMENTS.
    const QByteArray user = currentUser(reading);
    std::vector<Limbo> waiting;
    {
        Query limbo(reading);
        limbo.setSql(QStringLiteral("SELECT RDB$TRANSACTION_ID, RDB$TRANSACTION_DESCRIPTION "
                                    "FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1"));
        limbo.open();
        limbo.fetchAll();
        for (int r = 0; r < limbo.rowCount(); ++r) {
            QByteArray note;
            if (const auto blob = limbo.blobId(r, 1)) {
                BlobReader reader(reading, *blob);
                char buffer[256];
                while (!reader.atEnd() && note.size() < 256)
                    note.append(buffer, int(reader.read(buffer, sizeof buffer)));
            }
            if (!note.startsWith(kNotePrefix) || (!only.isEmpty() && note != only)) continue;
            // "<attachment> <decider> <user>"
            const QByteArray rest = note.mid(int(sizeof kNotePrefix) - 1);
            const qsizetype first = rest.indexOf(' ');
            const qsizetype second = first < 0 ? -1 : rest.indexOf(' ', first + 1);
            if (second < 0 || rest.mid(second + 1) != user) continue;
            bool ok1 = false, ok2 = false;
            const qint64 attachment = rest.left(first).toLongLong(&ok1);
            const qint64 decider = rest.mid(first + 1, second - first - 1).toLongLong(&ok2);
            if (ok1 && ok2)
                waiting.push_back({limbo.value(r, 0).toLongLong(), attachment, decider});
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
                                    .arg(t.attachment)) > 0)
                continue;
            // The decider was prepared before any other part: the engine erases the record of a
            // prepared transaction with a note once it commits, and keeps it, marked, while it
            // waits or once rolled back.
            const bool commit =
                scalar(reading, QStringLiteral("SELECT COUNT(*) FROM RDB$TRANSACTIONS WHERE "
                                               "RDB$TRANSACTION_ID = %1")
                                    .arg(t.decider)) == 0;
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

} // namespace

int settleLimbo(Connection& connection) {
    return settle(connection, {});
}

namespace {

void undoAll(Transaction& main, Writers& writers) {
    try {
        main.rollback();
    } catch (const Error&) {
        // Main's attachment is gone: the engine undid it, or it waits prepared, and its note
        // says roll back.
    }
    writers.rollback();
}

} // namespace

QByteArray prepareTogether(Transaction& main, Writers& writers) {
    const Writers::Use use(writers);
    const std::vector<int> holding = writers.holding();
    try {
        const QByteArray note =
            QByteArray(kNotePrefix) +
            QByteArray::number(
                scalar(main, QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"))) +
            ' ' +
            QByteArray::number(
                scalar(main, QStringLiteral("SELECT CURRENT_TRANSACTION FROM RDB$DATABASE"))) +
            ' ' + currentUser(main);
        main.prepare(note);
        rethrowFirst(onEach(
            holding, [&writers](int i) -> Connection& { return writers.connection(i); },
            [&](int i) { writers.transaction(i).prepare(note); }));
        return note;
    } catch (...) {
        undoAll(main, writers);
        throw;
    }
}

void commitPrepared(Transaction& main, Writers& writers, const QByteArray& note) {
    const Writers::Use use(writers);
    std::vector<int> prepared;
    for (int i = 0; i < writers.count(); ++i)
        if (writers.transaction(i).isPrepared()) prepared.push_back(i);
    try {
        main.commit();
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
    if (std::any_of(failures.begin(), failures.end(), [](const auto& f) { return bool(f); })) {
        writers.forget();
        try {
            settle(main.connection(), note);
        } catch (const Error&) {
            // Left to settleLimbo on a later connect.
        }
    }
}

void commitTogether(Transaction& main, Writers* writers) {
    if (writers) {
        const Writers::Use use(*writers);
        for (int i = 0; i < writers->count(); ++i)
            writers->releaseIfIdle(i);
    }
    if (!writers || !writers->holdsRows()) {
        main.commit();
        return;
    }
    commitPrepared(main, *writers, prepareTogether(main, *writers));
}

} // namespace db
