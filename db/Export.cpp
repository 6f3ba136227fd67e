#include "db/Export.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/RangedRead_p.h"
#include "db/RowLookup_p.h"
#include "db/SaveTargets_p.h"
#include "db/Save_p.h"
#include "db/StoredFileSql.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"
#include "db/WorkQueue_p.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace db {

namespace {

// A save's failure as a line of a run names the file, not the whole path.
Error namedByFile(const Error& error, const QString& path) {
    if (error.subject() != path) return error;
    return Error(error.kind(), QFileInfo(path).fileName(), error.reason(), error.limit(),
                 error.iscCode());
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Files of an export up to this size are read whole, several at once: one is at most a few
// ranges, too few to read it side by side.
constexpr qint64 kWholeBytes = 1 << 20;

// The small files of an export, read whole and several at once: the export's own transaction
// and each lane take the next one. A lane gives back the files whose row it does not see as
// the export's transaction does (not committed, changed since), and those it could not read;
// the export's own reader takes them. Where the export's transaction keeps nothing (read
// committed), a file whose row a lane's snapshot finds changed is RowChanged instead. Shared
// with the lanes' tasks, as RangePlan is.
class WholePlan final : public WorkQueue {
public:
    // at: each file's index in the whole export, for progress.
    WholePlan(std::vector<ExportItem> items, std::vector<qint64> lengths, std::vector<size_t> at,
              ExistingPolicy existing, Progress* progress, qint64 base, bool ownKeeps)
        : WorkQueue(int(items.size()), Returned::ToOwn), m_items(std::move(items)),
          m_lengths(std::move(lengths)), m_at(std::move(at)), m_existing(existing),
          m_ownKeeps(ownKeeps), m_failures(m_items.size()), m_progress(progress), m_done(base) {}

    const ExportItem& item(int i) const { return m_items[size_t(i)]; }
    ExistingPolicy existing() const { return m_existing; }
    bool ownKeeps() const { return m_ownKeeps; }
    qint64 done() const {
        const std::lock_guard lock(m_mutex);
        return m_done;
    }

    // File i is saved (or skipped), or failed as failure says.
    void finished(int i, bool own, std::optional<Error> failure = {}) {
        WorkQueue::finished(own, [&] {
            m_failures[size_t(i)] = std::move(failure);
            m_done += m_lengths[size_t(i)];
            report(m_progress, m_done);
        });
    }

    // Ends the plan for every reader; waits until no lane holds a file. The failures by file.
    std::vector<std::optional<Error>> close() {
        WorkQueue::close();
        const std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    void taken(int i) override {
        if (m_progress) m_progress->file = int(m_at[size_t(i)]);
    }

    const std::vector<ExportItem> m_items;
    const std::vector<qint64> m_lengths;
    const std::vector<size_t> m_at;
    const ExistingPolicy m_existing;
    const bool m_ownKeeps;
    std::vector<std::optional<Error>> m_failures;
    Progress* m_progress;
    qint64 m_done;
};

// Saves file i of plan from transaction (the export's, or a lane's): skipped when it exists
// and the plan says so. False when stopped. check, when given: whether the row still holds
// the BLOB once it is read, as transaction sees it.
bool saveWhole(Transaction& transaction, const WholePlan& plan, int i, std::stop_token stop,
               Query* check = nullptr) {
    const ExportItem& item = plan.item(i);
    if (plan.existing() == ExistingPolicy::Skip && exists(item.path)) return true;
    std::optional<BlobReader> blob;
    openToSave(transaction, item.file, item.path, blob, false);
    const BlobReader::Info info = blob ? blob->info() : BlobReader::Info{};
    const auto confirm = [&] {
        if (check && item.file && !rowHolds(*check, item.id, *item.file)) throw rowChanged(item.id);
    };
    FolderTarget target(item.path, plan.existing());
    return writeOut(transaction, blob, item.file, info, 0, target, item.path, stop, nullptr, 0, {},
                    confirm, {item.sha256}) == Outcome::Finished;
}

// A failure of the target (it cannot be made or written) is the file's; any other is the
// reader's, and another reader tries the file.
bool isTargetFailure(const Error& e) {
    return e.kind() == Error::Kind::CannotCreate || e.kind() == Error::Kind::CannotWrite ||
           e.kind() == Error::Kind::SaveDatabase;
}

// The lengths of the files whole marks, asked by their rows' IDs, many in one query, as the
// export's transaction sees them. One whose row holds another BLOB by now, or none, or all when
// the query fails, is asked its own info and read as before (whole cleared); false when stopped.
bool lengthsOf(Transaction& transaction, const std::vector<ExportItem>& items,
               std::vector<char>& whole, std::vector<TimedInfo>& infos, std::stop_token stop) {
    constexpr int kBatch = 64;
    std::vector<size_t> asked;
    for (size_t i = 0; i < items.size(); ++i)
        if (whole[i]) asked.push_back(i);
    std::vector<char> known(items.size(), 0);
    try {
        Query query(transaction);
        // Always as many marks, so that the statement is prepared once.
        query.setSql(storedfile::lengthsOfRowsSql(kBatch));
        for (size_t from = 0; from < asked.size(); from += kBatch) {
            if (stop.stop_requested()) return false;
            std::vector<QVariant> ids;
            for (size_t k = 0; k < size_t(kBatch); ++k)
                ids.emplace_back(items[asked[std::min(from + k, asked.size() - 1)]].id);
            query.setParameters(std::move(ids));
            query.rerun();
            query.fetchAll();
            QHash<qint64, std::pair<std::optional<BlobId>, qint64>> rows;
            for (int r = 0; r < query.rowCount(); ++r)
                rows.insert(query.value(r, 0).toLongLong(),
                            {query.blobId(r, 1), query.value(r, 2).toLongLong()});
            for (size_t k = from; k < std::min(from + kBatch, asked.size()); ++k) {
                const ExportItem& item = items[asked[k]];
                const auto it = rows.constFind(item.id);
                if (it == rows.constEnd() || it->first != item.file) continue;
                infos[asked[k]].info.length = it->second;
                known[asked[k]] = 1;
            }
        }
        query.close();
    } catch (const Error& e) {
        if (e.isConnectionLost()) throw;
    }
    for (size_t i : asked) {
        if (known[i]) continue;
        if (stop.stop_requested()) return false;
        whole[i] = 0;
        try {
            infos[i] = timedInfo(BlobReader(transaction, *items[i].file));
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
        }
    }
    return true;
}

// What a lane does for an export: saves the files it finds committed as the export sees them.
void laneSavesWhole(Lanes::Context& lane, WholePlan& plan, std::stop_token stop) {
    // A lane that comes late starts no snapshot: it would stay open until the next save's end.
    if (plan.isOver()) return;
    Query& row = rowLookup(lane);
    // Attached before it holds a file, which the others would wait for meanwhile; the snapshot
    // keeps what it finds until the export's end.
    lane.transaction.start();
    for (int i; (i = plan.take(false, stop)) >= 0;) {
        const ExportItem& item = plan.item(i);
        try {
            if (!item.file || !rowHolds(row, item.id, *item.file)) {
                if (plan.ownKeeps())
                    plan.giveBack(i);
                else
                    plan.finished(i, false, rowChanged(item.id));
                continue;
            }
            if (!saveWhole(lane.transaction, plan, i, stop)) {
                plan.giveBack(i);
                return;
            }
            plan.finished(i, false);
        } catch (const Error& e) {
            if (isTargetFailure(e)) {
                plan.finished(i, false, namedByFile(e, item.path));
                continue;
            }
            plan.giveBack(i);
            throw;
        } catch (...) {
            plan.giveBack(i);
            throw;
        }
    }
}

} // namespace

Outcome exportBlobs(Transaction& transaction, const std::vector<ExportItem>& items,
                    std::stop_token stop, Progress* progress, ExistingPolicy existing,
                    std::vector<StoreFailure>& failures, const SideReads& side,
                    const std::function<Transaction&(const ExportItem&)>& transactionOf) {
    const auto holder = [&](const ExportItem& item) -> Transaction& {
        return transactionOf ? transactionOf(item) : transaction;
    };
    // The lanes' snapshots last as long as the export.
    const auto endReads = qScopeGuard([&] {
        if (side.lanes) side.lanes->endReads();
    });
    // Each BLOB's info, asked once: its length for the total and for its share of it, its type
    // and round trip for the save's side reads. One that cannot be opened counts nothing here;
    // its save says why. Once lanes join (a slow link), the small files are read whole,
    // several at once, and their lengths come from one query for many.
    std::vector<TimedInfo> infos(items.size());
    std::vector<char> whole(items.size(), 0);
    int lanes = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        if (stop.stop_requested()) return Outcome::Cancelled;
        if (!item.file) continue;
        if (lanes > 0 && &holder(item) == &transaction) {
            whole[i] = 1; // its length is asked below, with others
            continue;
        }
        try {
            infos[i] = timedInfo(BlobReader(holder(item), *item.file));
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
        }
        if (lanes == 0 && i + 1 < items.size()) lanes = lanesFor(side, infos[i].roundTripNs);
    }
    if (lanes > 0 && !lengthsOf(transaction, items, whole, infos, stop)) return Outcome::Cancelled;
    // Those whose length the query gave: their type and round trip are asked as they are saved.
    const std::vector<char> fromQuery = whole;
    qint64 total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        total += infos[i].info.length;
        if (whole[i] && infos[i].info.length > kWholeBytes) whole[i] = 0;
    }
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    std::vector<std::optional<Error>> wholeFailures(items.size());
    qint64 base = 0;
    if (std::count(whole.begin(), whole.end(), 1) > 1) {
        std::vector<ExportItem> small;
        std::vector<qint64> lengths;
        std::vector<size_t> at;
        for (size_t i = 0; i < items.size(); ++i) {
            if (!whole[i]) continue;
            small.push_back(items[i]);
            lengths.push_back(infos[i].info.length);
            at.push_back(i);
        }
        const auto plan = std::make_shared<WholePlan>(small, std::move(lengths), at, existing,
                                                      progress, base, transaction.keepsVersions());
        // The export's transaction keeps nothing: each file it reads is checked at its end.
        const std::unique_ptr<Query> check =
            transaction.keepsVersions() ? nullptr : makeRowLookup(transaction);
        std::optional<std::vector<std::optional<Error>>> ended;
        auto closing = qScopeGuard([&] { ended = plan->close(); });
        const int joining = std::min(lanes, int(small.size()) - 1);
        for (int k = 0; k < joining; ++k)
            side.lanes->tryStart(
                k, [plan, stop](Lanes::Context& lane) { laneSavesWhole(lane, *plan, stop); });
        for (int k; (k = plan->take(true, stop)) >= 0;) {
            try {
                if (!saveWhole(transaction, *plan, k, stop, check.get())) break;
                plan->finished(k, true);
            } catch (const Error& e) {
                // Every file after it would fail alike.
                if (e.isConnectionLost()) throw;
                plan->finished(k, true, namedByFile(e, plan->item(k).path));
            }
        }
        closing.dismiss();
        const auto ends = plan->close();
        base = plan->done();
        if (stop.stop_requested()) return Outcome::Cancelled;
        for (size_t k = 0; k < at.size(); ++k)
            wholeFailures[at[k]] = ends[k];
    } else {
        std::fill(whole.begin(), whole.end(), 0);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const ExportItem& item = items[i];
        if (whole[i]) {
            if (wholeFailures[i]) failures.push_back({item.path, *wholeFailures[i]});
            continue;
        }
        if (progress) progress->file = int(i);
        if (stop.stop_requested()) return Outcome::Cancelled;
        // As the total counted it.
        const qint64 counted = infos[i].info.length;
        try {
            if (existing == ExistingPolicy::Replace || !exists(item.path)) {
                std::optional<BlobReader> blob;
                openToSave(holder(item), item.file, item.path, blob, false);
                // Its length came from the query: its type and round trip from the BLOB.
                if (blob && fromQuery[i]) infos[i] = timedInfo(*blob);
                SideReads itemSide = side;
                itemSide.rowId = item.id;
                FolderTarget target(item.path, existing);
                if (writeOut(holder(item), blob, item.file, infos[i].info, infos[i].roundTripNs,
                             target, item.path, stop, progress, base, itemSide, {},
                             {item.sha256}) == Outcome::Cancelled)
                    return Outcome::Cancelled;
            }
        } catch (const Error& e) {
            // Every file after it would fail alike.
            if (e.isConnectionLost()) throw;
            failures.push_back({item.path, goneUnder(e, holder(item), item.id, item.file, side)
                                               ? rowChanged(item.id)
                                               : namedByFile(e, item.path)});
        }
        base += counted;
        report(progress, base);
    }
    return Outcome::Finished;
}

} // namespace db
