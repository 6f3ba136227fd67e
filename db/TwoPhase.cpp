#include "db/TwoPhase.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/PartNote_p.h"
#include "db/Query.h"
#include "db/Transaction.h"
#include "db/Writers.h"
#include "db/Writers_p.h"

#include <QByteArray>
#include <optional>
#include <set>

namespace db {

namespace {

QByteArray currentUser(Transaction& transaction) {
    Query query(transaction);
    query.setSql(QStringLiteral("SELECT CURRENT_USER FROM RDB$DATABASE"));
    query.open();
    query.fetch(1);
    const QByteArray user = query.value(0, 0).toString().toUtf8();
    query.close();
    return user;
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
