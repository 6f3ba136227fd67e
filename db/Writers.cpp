/*
 * Manages the side attachments: each Writer pairs a connection with its own transaction, a
 * reusable insert query and the generator floor that marks the IDs it stored. query() starts a
 * writer by reading that floor before its first store. Reads over the writers (rows, countRows)
 * and the teardown (rollback, forget, disconnect) fan out through onEach, one thread per writer
 * borrowing its connection. Their results land in per-writer slots that are merged on the calling
 * thread.
 */
#include "db/Writers.h"

#include "db/Error.h"
#include "db/ListSql.h"
#include "db/Query.h"
#include "db/StoredFileSql.h"
#include "db/Transaction.h"
#include "db/Writers_p.h"

#include <QByteArray>
#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

namespace db {

std::vector<std::exception_ptr> onEach(const std::vector<int>& which,
                                       const std::function<Connection&(int)>& connection,
                                       const std::function<void(int)>& task) {
    std::vector<std::exception_ptr> failures(which.size());
    // A single task runs on the calling thread without a borrow, sparing a thread for one round
    // trip.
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
    // k lives outside the loop so that, when a thread cannot be made, the fallback resumes at the
    // first index that got none.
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
    // Failures are in the order of which, so the one rethrown belongs to the lowest index, not to
    // the one that failed first in time.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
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

struct Writers::Writer {
    Connection connection;
    Transaction transaction{connection};
    std::unique_ptr<Query> query;
    // The generator's value before the transaction's first store: every row it stores has a
    // higher ID. -1 until then.
    qint64 floor = -1;

    // Clearing the floor makes the next query() read the generator again before storing.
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
    // empty one), open; ordered: in ID order.
    void openOwnRows(Query& own, const char* what, const QString& filter, bool ordered,
                     bool folded) {
        const bool filtered = !filter.isEmpty();
        own.setSql(storedfile::ownRowsSql(what, filtered, ordered, folded));
        // The floor is the first parameter; the filter's values follow it.
        std::vector<QVariant> parameters{floor};
        for (QVariant& value : listsql::parameters(filter, folded))
            parameters.push_back(std::move(value));
        own.setParameters(std::move(parameters));
        own.open();
    }
};

// Example: 10 files over a 5 ms round trip give (5'000'000 + 1'249'999) / 1'250'000 = 4, so
// min(10, 16, 4) = 4 writers; at 1.5 ms, below the 2 ms default, none; with minRoundTripNs at 0,
// min(10, 16) = 10.
int Writers::countFor(int files, qint64 roundTripNs, qint64 minRoundTripNs) {
    if (files < 2) return 0;
    if (minRoundTripNs <= 0) return std::min(files, defaultCount);
    if (roundTripNs < minRoundTripNs) return 0;
    constexpr qint64 perWriter = 1'250'000;
    return int(std::min<qint64>({files, defaultCount, (roundTripNs + perWriter - 1) / perWriter}));
}

Writers::Writers(const QStringList& params, int count) {
    for (int i = 0; i < count; ++i) {
        // Held by pointer so that each Writer keeps its address as the vector grows, since its
        // transaction is built on its own connection member.
        m_writers.push_back(std::make_unique<Writer>());
        m_writers.back()->connection.setParams(params);
    }
}

Writers::~Writers() {
    // Every connection is borrowed on this thread first, then the rows are rolled back before the
    // attachments go.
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
    // A transaction that is not active, or whose floor is not known yet, gets its floor read
    // before anything is stored, so every row stored afterwards lies above it.
    if (!w.transaction.isActive() || w.floor < 0) {
        w.reset();
        w.floor = scalar(w.transaction, storedfile::generatorValueSql());
    }
    // The insert query is made once per floor and reopened on every call.
    if (!w.query) {
        w.query = std::make_unique<Query>(w.transaction);
        // Columns to insert by; no row is read through it.
        w.query->setSql(storedfile::columnsOnlySql());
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
    // Only writers holding rows are read, each on its own thread, into its own slot of found.
    const std::vector<int> holding = this->holding();
    std::vector<TitleRows> found(static_cast<size_t>(count()));
    rethrowFirst(onEach(
        holding, [this](int i) -> Connection& { return connection(i); },
        [&](int i) {
            Writer& w = *m_writers[size_t(i)];
            Query query(w.transaction);
            w.openOwnRows(query, "*", filter, true, foldedFilter);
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
    // owners grows in step with rows, so owners[n] names the writer of row n.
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
    // Slots of writers that hold no rows stay 0 and add nothing to the total.
    std::vector<qint64> counts(static_cast<size_t>(count()), 0);
    rethrowFirst(onEach(
        holding(), [this](int i) -> Connection& { return connection(i); },
        [&](int i) {
            Writer& w = *m_writers[size_t(i)];
            Query query(w.transaction);
            w.openOwnRows(query, "COUNT(*)", filter, false, foldedFilter);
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
            // A failed rollback is ignored, since forget and disconnect follow anyway.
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
    // Only an active transaction with no changes is ended; one holding rows is kept for the
    // commit.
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
    // Only connected writers are visited; one that never attached has nothing to undo or detach.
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

} // namespace db
