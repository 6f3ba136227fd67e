#pragma once

#include "db/Connection.h"
#include "db/TitleRows.h"
#include "db/TwoPhase.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace db {

class Query;
class Transaction;

// Extra attachments that store files side by side with the window's own: over a slow link an
// attachment waits a round trip for every segment it sends, so a run sends several files at
// once, each over an attachment of its own. Each writer stores in a snapshot transaction of its
// own, which nobody else sees, the window's transaction included, until commitTogether commits
// them all with it in two phases; until then the rows a writer holds are read, changed and
// deleted through it (transaction(), query()). A writer attaches on first use.
//
// Threads: one thread at a time uses the writers, and it borrows them first (Use); a run of
// stores lends each writer to a thread of its own while it runs.
class Writers {
public:
    // Files in flight at most: over a 20 ms round trip each carries about 3 MB/s.
    static constexpr int defaultCount = 16;
    // How many writers a run of files stores over across a link with this round trip: one per
    // 1.25 ms of it, no more than the files; none for a single file or below minRoundTripNs,
    // where one attachment is as fast (at or below 0: always, as many as the files).
    static int countFor(int files, qint64 roundTripNs, qint64 minRoundTripNs = 2'000'000);

    Writers(const QStringList& params, int count);
    // Rolls back and detaches.
    ~Writers();
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    int count() const { return int(m_writers.size()); }
    Connection& connection(int i);
    Transaction& transaction(int i);
    // An open query on the stored-file table in writer i's transaction, attached and started
    // as needed; the rows it stores from now on are found by rows().
    Query& query(int i);
    // Whether writer i (any writer) holds rows not committed yet.
    bool holdsRows(int i) const;
    bool holdsRows() const;
    // The writers that hold rows.
    std::vector<int> holding() const;

    // The calling thread borrows every writer while this lives.
    class Use {
    public:
        explicit Use(Writers& writers);

    private:
        std::vector<std::unique_ptr<Connection::Borrow>> m_borrows;
    };

    // The rows the writers hold whose titles contain filter (ASCII letters in either case; all
    // for an empty one), in the order stored, and which writer holds each.
    TitleRows rows(const QString& filter, std::vector<int>& owners);
    // The filter folds as the list's does (the info table is there): set between runs.
    bool foldedFilter = false;
    qint64 countRows(const QString& filter);

    // Every writer's rows undone; a writer whose rollback fails is detached, which undoes them
    // too.
    void rollback() noexcept;
    // Lets go of every writer: a prepared part is left for settleLimbo, any other rolled back,
    // then each detaches.
    void forget() noexcept;
    // Ends writer i's transaction when it holds no rows, so that it holds nothing back.
    void releaseIfIdle(int i) noexcept;
    void disconnect() noexcept;

private:
    struct Writer;
    // Runs task for every attached writer, side by side.
    void forEachAttached(const std::function<void(Writer&)>& task) noexcept;
    std::vector<std::unique_ptr<Writer>> m_writers;
};

} // namespace db
