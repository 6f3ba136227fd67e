#include "db/RangedRead_p.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/Query.h"
#include "db/RowLookup_p.h"
#include "db/Transaction.h"
#include "db/TransferIo_p.h"
#include "db/WorkQueue_p.h"

#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace db {

namespace {

// The ranges of one BLOB and who reads which: the save's own reader takes them in order and
// waits for the end; a lane takes what is left and stops when nothing is. The first range is of
// lead bytes, the others of rangeBytes. ownKeeps: whether the save's own transaction keeps the
// version it read the BLOB id from (a snapshot).
class RangePlan final : public WorkQueue {
public:
    RangePlan(qint64 length, qint64 lead, qint64 rangeBytes, Progress* progress, qint64 base,
              bool ownKeeps)
        : WorkQueue(1 + int((std::max<qint64>(length - lead, 0) + rangeBytes - 1) / rangeBytes),
                    Returned::ToAnyone),
          m_length(length), m_lead(lead), m_range(rangeBytes), m_done(size_t(count())),
          m_progress(progress), m_base(base), m_ownKeeps(ownKeeps) {}

    bool ownKeeps() const { return m_ownKeeps; }
    int ranges() const { return count(); }
    qint64 from(int range) const { return range == 0 ? 0 : m_lead + (range - 1) * m_range; }
    qint64 end(int range) const { return std::min(m_length, m_lead + range * m_range); }

    void finished(int range, bool own) {
        WorkQueue::finished(own, [&] {
            m_done[size_t(range)] = true;
            while (m_prefix < ranges() && m_done[size_t(m_prefix)])
                ++m_prefix;
            if (m_prefix > 0) countTo(end(m_prefix - 1));
        });
    }

    // A reader has range's bytes in place up to offset to. Counted at once where all before
    // them are: a player waiting for the copy's start has it after a few segments, not after a
    // whole range.
    void reached(int range, qint64 to) {
        const std::lock_guard lock(m_mutex);
        if (range == m_prefix) countTo(to);
    }

    // A lane's snapshot found the row holding the BLOB and keeps that version until the save's
    // end; or it lost its snapshot (its task failed).
    void keep() {
        const std::lock_guard lock(m_mutex);
        ++m_keeping;
    }
    void letGo() {
        const std::lock_guard lock(m_mutex);
        --m_keeping;
    }
    bool kept() const {
        const std::lock_guard lock(m_mutex);
        return m_keeping > 0;
    }

private:
    // Under the lock. Never back: a range given back is read again from its start.
    void countTo(qint64 bytes) {
        if (bytes <= m_counted) return;
        m_counted = bytes;
        report(m_progress, m_base + bytes);
    }

    const qint64 m_length;
    const qint64 m_lead;
    const qint64 m_range;
    std::vector<bool> m_done;
    int m_prefix = 0;
    qint64 m_counted = 0;
    int m_keeping = 0;
    Progress* m_progress;
    qint64 m_base;
    const bool m_ownKeeps;
};

// Where one reader's ranges come from. A stream BLOB's handle seeks to each; one stored in
// segments (as the engine joins a file stored in parts) cannot seek, and reading up to a range
// would carry every byte before it over the link, so the engine cuts the range out of it and
// sends just that; the handle, where there is one, still reads on to the next range.
class RangeSource {
public:
    RangeSource(Transaction& transaction, BlobReader* blob, BlobId id, bool stream)
        : m_transaction(transaction), m_blob(blob), m_id(id), m_stream(stream) {}

    // A reader at from, for bytes up to count.
    BlobReader& at(qint64 from, qint64 count) {
        m_piece.reset();
        if (m_blob && (m_position == from || m_stream)) {
            if (m_position != from) m_blob->seek(from);
            m_position = from;
            return *m_blob;
        }
        // The BLOB by its id, not the row: that is the version this reader checked.
        if (!m_cut) {
            m_cut.emplace(m_transaction);
            m_cut->setSql(
                QStringLiteral("SELECT SUBSTRING(CAST(? AS BLOB SUB_TYPE 0) FROM CAST(? AS "
                               "INTEGER) FOR CAST(? AS INTEGER)) FROM RDB$DATABASE"));
        }
        m_cut->setParameters({QVariant::fromValue(m_id), from + 1, count});
        m_cut->rerun();
        m_cut->fetch(1);
        const std::optional<BlobId> piece =
            m_cut->rowCount() == 1 ? m_cut->blobId(0, 0) : std::nullopt;
        if (!piece) throw Error(QStringLiteral("The stored file has no bytes at %1").arg(from));
        m_piece.emplace(m_transaction, *piece);
        return *m_piece;
    }
    // reader moved on by bytes.
    void moved(const BlobReader& reader, qint64 bytes) {
        if (&reader == m_blob) m_position += bytes;
    }

private:
    Transaction& m_transaction;
    BlobReader* m_blob;
    const BlobId m_id;
    const bool m_stream;
    qint64 m_position = 0;
    std::optional<Query> m_cut;
    std::optional<BlobReader> m_piece;
};

// Reads range of plan from source into fd at the same offset; false when stopped before its
// end.
bool readRange(RangeSource& source, RangePlan& plan, int range, int fd, const QString& path,
               char* buffer, const std::function<bool()>& stopped) {
    const qint64 from = plan.from(range);
    const qint64 to = plan.end(range);
    BlobReader& blob = source.at(from, to - from);
    for (qint64 position = from; position < to;) {
        if (stopped()) return false;
        const qint64 got = blob.read(buffer, std::min(transferStep, to - position));
        if (got == 0)
            throw Error(QStringLiteral("The stored file ended before its recorded length %1")
                            .arg(plan.end(plan.ranges() - 1)));
        source.moved(blob, got);
        if (!writeAllAt(fd, buffer, got, position))
            throw Error(Error::Kind::CannotWrite, path, systemReason(errno));
        position += got;
        plan.reached(range, position);
    }
    return true;
}

// What a lane does for one save: finds the row's BLOB in its snapshot and, when it is the one
// being saved, keeps that version and reads ranges until none is left.
void laneReads(Lanes::Context& lane, qint64 rowId, BlobId id, bool stream, RangePlan& plan, int fd,
               const QString& path, std::stop_token stop,
               const std::function<void(bool)>& afterRange) {
    const auto stopped = [&] { return stop.stop_requested() || plan.isOver(); };
    if (stopped()) return;
    // Started before the lookup: the version found stays until the save's end.
    lane.transaction.start();
    if (!rowHolds(rowLookup(lane), rowId, id)) {
        // Not committed yet, or changed since. A save's own snapshot still has its version and
        // reads on alone, and so do the others when another lane's snapshot keeps it; else a
        // read-committed one read a BLOB id that is no longer the row's.
        if (!plan.ownKeeps() && !plan.kept())
            plan.fail(std::make_exception_ptr(rowChanged(rowId)), true); // holds no range
        return;
    }
    // A BLOB in segments is cut range by range: a handle on all of it would only read from
    // its start.
    std::optional<BlobReader> blob;
    if (stream) blob.emplace(lane.transaction, id);
    RangeSource source(lane.transaction, blob ? &*blob : nullptr, id, stream);
    plan.keep();
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    for (int range; (range = plan.take(false, stop)) >= 0;) {
        try {
            if (!readRange(source, plan, range, fd, path, buffer.get(), stopped)) {
                plan.giveBack(range);
                return;
            }
        } catch (const Error& e) {
            // The target's trouble ends the save; anything else is the lane's, and the others
            // read its range.
            if (e.kind() == Error::Kind::CannotWrite) {
                plan.fail(std::current_exception(), false);
                return;
            }
            // The lane's snapshot goes with it; before the range is back, so that the save
            // does not count on it.
            plan.letGo();
            plan.giveBack(range);
            throw;
        } catch (...) {
            plan.fail(std::current_exception(), false);
            return;
        }
        plan.finished(range, false);
        if (afterRange) afterRange(false);
    }
}

} // namespace

// How many lanes join a save over a link with this round trip: one per 1.25 ms of it, so that
// some 30 MB/s or more are on the way, and none below side's threshold.
int lanesFor(const SideReads& side, qint64 roundTripNs) {
    if (!side.lanes) return 0;
    if (side.minRoundTripNs <= 0) return side.lanes->count();
    if (roundTripNs < side.minRoundTripNs) return 0;
    constexpr qint64 perLane = 1'250'000;
    return int(std::min<qint64>(side.lanes->count(), (roundTripNs + perLane - 1) / perLane));
}

// Writes a BLOB of length bytes to fd, ranges read side by side by blob (open in own) and lanes
// lanes; one stored in segments (not stream) has its ranges cut out by the engine. Every range
// comes from the version of the row that holds the BLOB: a lane reads only once its snapshot has
// found the row holding it, which keeps that version until the save's end (Lanes::endReads), and a
// row that no longer holds it is RowChanged. The save's own reader starts at once: the row that a
// later snapshot finds holding the BLOB held it all along. When no lane's snapshot kept the row,
// own tells at the end whether it still holds it.
Outcome readSideBySide(Transaction& own, BlobReader& blob, BlobId id, qint64 length, bool stream,
                       int lanes, int fd, const QString& path, const SideReads& side,
                       std::stop_token stop, Progress* progress, qint64 base) {
    qint64 rangeBytes = side.rangeBytes;
    if (rangeBytes <= 0) {
        rangeBytes = std::clamp<qint64>(length / (4 * (lanes + 1)), 256 << 10, 4 << 20);
        // The engine reads a BLOB in segments from its start up to each range it cuts: fewer,
        // longer ranges, about two a reader.
        if (!stream) rangeBytes = std::max(rangeBytes, length / (2 * (lanes + 1)) + 1);
    }
    // Whole segments, so that no read is split in two.
    rangeBytes = std::max<qint64>(1, rangeBytes / transferStep) * transferStep;
    // The first range is one segment, read on the save's own attachment before the lanes set
    // out: over a slow link a player reading the copy has its start after one round trip, which
    // the lanes' requests would hold up. Shared with the lanes' tasks: one still attaching or
    // looking up the row when the save is over finds the plan over later, and the save does not
    // wait for it.
    const auto plan = std::make_shared<RangePlan>(length, transferStep, rangeBytes, progress, base,
                                                  own.keepsVersions());
    const auto buffer = std::make_unique<char[]>(size_t(transferStep));
    // Whatever ends this function, no lane writes into the target afterwards.
    std::exception_ptr failure;
    auto closing = qScopeGuard([&] { failure = plan->close(); });
    lanes = std::min(lanes, plan->ranges() - 1);
    const qint64 row = side.rowId;
    const auto startLanes = [&] {
        for (int i = 0; i < lanes; ++i)
            // A lane still busy with an earlier save (attaching, say) sits this one out.
            side.lanes->tryStart(i, [row, id, stream, plan, fd, path, stop,
                                     after = side.afterRange](Lanes::Context& lane) {
                laneReads(lane, row, id, stream, *plan, fd, path, stop, after);
            });
    };
    const auto stopped = [&] { return stop.stop_requested() || plan->isOver(); };
    RangeSource source(own, &blob, id, stream);
    try {
        for (int range; (range = plan->take(true, stop)) >= 0;) {
            if (!readRange(source, *plan, range, fd, path, buffer.get(), stopped)) break;
            plan->finished(range, true);
            if (range == 0) startLanes();
            if (side.afterRange) side.afterRange(true);
        }
    } catch (...) {
        plan->fail(std::current_exception(), true);
    }
    closing.dismiss();
    failure = plan->close();
    if (failure) std::rethrow_exception(failure);
    if (stop.stop_requested()) return Outcome::Cancelled;
    // Read committed, still there now: there all along. A snapshot: there since it began.
    if (!plan->kept() && !rowHolds(*makeRowLookup(own), row, id)) throw rowChanged(row);
    return Outcome::Finished;
}

} // namespace db
