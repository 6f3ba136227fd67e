#include "db/Session.h"

#include "db/AudioInfo.h"
#include "db/Blob.h"
#include "db/Info.h"
#include "db/Lanes.h"
#include "db/PartStore.h"
#include "db/Save.h"
#include "db/Settings.h"
#include "db/Store.h"
#include "db/StoredFileSql.h"
#include "db/TransferIo_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <vector>

namespace db {

namespace {

// An all-or-nothing delete across attachments marks each writer's transaction first, so that a
// failure on a later one can undo what the earlier ones deleted.
constexpr char kDeleteMark[] = "DELETE_HELD";
constexpr char kSavepointSql[] = "SAVEPOINT %1";
constexpr char kRollbackToSavepointSql[] = "ROLLBACK TO SAVEPOINT %1";
constexpr char kReleaseSavepointSql[] = "RELEASE SAVEPOINT %1";

QString markSql(const char* sql) {
    return QString::fromLatin1(sql).arg(QLatin1String(kDeleteMark));
}

// Rows of the list: until count came or the end.
void fetchRows(Query& query, int count, ListRows& out) {
    query.fetchTitles(count, out.rows);
    out.atEnd = query.atEnd();
}

QString titleHeader(const Query& query) {
    const int column = query.columnIndex(QLatin1String(storedfile::title));
    return column >= 0 ? query.columnName(column) : QString::fromLatin1(storedfile::title);
}

// The data-access layer names a row that changed under a save by its ID; the session's caller
// knows it by the title it showed.
Error namedByTitle(const Error& error, const QString& title) {
    if (error.kind() != Error::Kind::RowChanged || title.isEmpty()) return error;
    return Error(Error::Kind::RowChanged, title);
}

} // namespace

struct Session::Parts {
    Connection connection;
    Transaction transaction{connection};
    Query query{transaction};
    Transaction readTransaction{connection, Transaction::Mode::ReadCommittedReadOnly};
    Query readQuery{readTransaction};
};

Session::Session() : Session(std::make_unique<Parts>()) {
    m_query.setSql(QLatin1String(storedfile::selectSql));
    m_readQuery->setSql(QLatin1String(storedfile::selectSql));
}

Session::Session(std::unique_ptr<Parts> parts)
    : m_parts(std::move(parts)), m_connection(m_parts->connection),
      m_transaction(m_parts->transaction), m_query(m_parts->query),
      m_readTransaction(&m_parts->readTransaction), m_readQuery(&m_parts->readQuery),
      m_script(m_connection, m_transaction) {
    m_listQuery.setSql(QLatin1String(storedfile::selectSql));
}

Session::Session(Connection& connection, Transaction& transaction, Query& query,
                 Transaction* readTransaction, Query* readQuery)
    : m_connection(connection), m_transaction(transaction), m_query(query),
      m_readTransaction(readTransaction), m_readQuery(readQuery),
      m_script(connection, transaction) {
    m_listQuery.setSql(QLatin1String(storedfile::selectSql));
}

// The writers and lanes detach before the parts go, whose destructors roll back what is left.
Session::~Session() = default;

void Session::work(const std::function<void()>& calls, bool& connectionLost) {
    // A connect that fails loses nothing; an attachment that fails does.
    const bool attached = m_connection.isConnected();
    // The writers go along with the job, whichever thread it runs on.
    std::optional<Writers::Use> use;
    if (m_writers) use.emplace(*m_writers);
    try {
        calls();
    } catch (const Error& e) {
        if (attached && e.isConnectionLost()) {
            forgetConnection();
            connectionLost = true;
        }
        throw;
    }
}

void Session::workBeside(const std::function<void()>& calls, bool& connectionLost) {
    try {
        calls();
    } catch (const Error& e) {
        const std::lock_guard lock(m_listMutex);
        connectionLost = e.isConnectionLost() || !m_connection.isConnected();
        throw;
    }
}

bool Session::readsBeside() const {
    return m_connection.isConnected() && !(m_writers && m_writers->holdsRows());
}

// A read of the list beside a store: the store waits between its segments while it reads, so
// that the list's calls do not each queue behind a segment on the attachment.
class Session::ListRead {
public:
    // Not first: a read of all rows, which goes on beside the store instead of holding it.
    explicit ListRead(Session& session, bool first = true) : m_session(session), m_first(first) {
        if (m_first) ++m_session.m_listReadsWaiting;
        m_lock = std::unique_lock(m_session.m_listMutex);
    }
    ~ListRead() {
        m_lock.unlock();
        if (m_first) --m_session.m_listReadsWaiting;
    }
    ListRead(const ListRead&) = delete;
    ListRead& operator=(const ListRead&) = delete;

private:
    Session& m_session;
    bool m_first;
    std::unique_lock<std::mutex> m_lock;
};

void Session::giveWayToList() {
    // The read holds the lock until its rows are in.
    if (m_listReadsWaiting.load() > 0) {
        const std::lock_guard lock(m_listMutex);
    }
}

void Session::connectUnlessBeside() {
    if (m_connection.isConnected()) return;
    // The transfer beside found the attachment gone and let go of it; it says so.
    if (m_connection.isBesideThread())
        throw Error(QStringLiteral("The database connection was lost"));
    m_connection.connect();
}

void Session::open(int rows, const QString& filter, ListRows& out, std::optional<qint64>* holder) {
    // Connecting runs the first-run creation when the database file is missing.
    if (!m_connection.isConnected()) {
        try {
            m_connection.connect();
        } catch (const Error& e) {
            if (holder && e.isDatabaseInUse() && m_connection.isLocal())
                *holder = otherProcessHolding(m_connection.databaseName());
            throw;
        }
        m_settle = true;
        // Made here where the login may; without it the program works as before.
        m_hasInfo = info::ensure(m_connection);
        m_hasGrams = m_hasInfo && info::hasGrams(m_connection);
        m_allKnownAt = -1;
        m_backfilledTo = 0;
        m_orphansDropped = false;
        m_partsAllowed.reset();
    }
    const std::lock_guard lock(m_listMutex);
    // The list's statement follows the info table and the view kept.
    setFilter(filter.isEmpty() ? m_filterText : filter);
    openList(rows, out);
}

void Session::openList(int rows, ListRows& out) {
    Query& query = listQuery();
    query.open();
    out.header = titleHeader(query);
    readWritersRows();
    fetchRows(query, rows, out);
    addWritersRows(out.rows, out.atEnd);
}

int Session::settle() {
    if (!std::exchange(m_settle, false) || !m_connection.isConnected()) return 0;
    // Parts of a big store that a program ended on the way left behind.
    try {
        parts::removeOrphans(m_connection);
    } catch (const Error& e) {
        if (e.isConnectionLost()) throw;
    }
    // Parts of a commit that a program ended between its two phases left waiting.
    try {
        return settleLimbo(m_connection);
    } catch (const Error& e) {
        if (e.isConnectionLost()) throw;
        // Not this login's to settle: whoever may, settles them.
        return 0;
    }
}

void Session::fetch(int rows, ListRows& out, std::stop_token stop,
                    const std::function<void(TitleRows&&, bool)>& part) {
    const ListRead read(*this, rows >= 0 && rows <= fetchPart);
    Query& query = listQuery();
    if (!query.isOpen()) {
        out.atEnd = true;
        return;
    }
    if (rows >= 0 && (rows <= fetchPart || !part)) {
        fetchRows(query, rows, out);
        addWritersRows(out.rows, out.atEnd);
        return;
    }
    // Many of them, part by part, so that the list grows while the rest comes.
    for (int left = rows; !query.atEnd() && left != 0 && !stop.stop_requested();) {
        TitleRows rowsOfPart;
        query.fetchTitles(left < 0 ? fetchPart : std::min(fetchPart, left), rowsOfPart);
        if (left > 0) left -= rowsOfPart.size();
        const bool atEnd = query.atEnd();
        addWritersRows(rowsOfPart, atEnd);
        if (part) part(std::move(rowsOfPart), atEnd);
    }
    out.atEnd = query.atEnd();
}

void Session::refresh(int rows, int first, ListRows& out, std::stop_token stop) {
    const ListRead read(*this);
    connectUnlessBeside();
    Query& query = listQuery();
    query.rerun();
    out.header = titleHeader(query);
    readWritersRows();
    // As many rows as the list held, part by part: a stop (a user's job arrived meanwhile) ends
    // it early, and the list fetches the rest as it needs them.
    fetchRows(query, std::min(std::max(rows, 1), first), out);
    while (out.rows.size() < rows && !query.atEnd() && !stop.stop_requested())
        query.fetchTitles(std::min(fetchPart, rows - out.rows.size()), out.rows);
    out.atEnd = query.atEnd();
    addWritersRows(out.rows, out.atEnd);
}

void Session::filter(const QString& text, int rows, ListRows& out) {
    const ListRead read(*this);
    connectUnlessBeside();
    setFilter(text);
    openList(rows, out);
}

void Session::setListView(const ListView& view) {
    const std::lock_guard lock(m_listMutex);
    m_view = view;
}

void Session::show(const ListView& view, int rows, ListRows& out) {
    const ListRead read(*this);
    connectUnlessBeside();
    m_view = view;
    setFilter(m_filterText);
    openList(rows, out);
}

void Session::setFilter(const QString& text) {
    m_filterText = text;
    if (m_writers) m_writers->foldedFilter = m_hasInfo;
    const listsql::FilterPlan plan = planFor(text);
    const QString sql = listsql::select(m_view, m_hasInfo, !text.isEmpty(), plan);
    // Never the changes' query: a store beside may be inserting through it.
    for (Query* q : {&m_listQuery, m_readQuery}) {
        if (!q) continue;
        q->close();
        q->setSql(sql);
        q->setParameters(listsql::parameters(text, m_hasInfo, plan));
    }
}

listsql::FilterPlan Session::planFor(const QString& text) {
    listsql::FilterPlan plan;
    if (!m_hasInfo || text.isEmpty()) return plan;
    // Every insert into TEST takes a new value from the generator: while it has not moved, no
    // file came that could lack its info row.
    if (const qint64 known = m_allKnownAt; known >= 0) {
        Query generator(readingTransaction());
        generator.setSql(QStringLiteral("SELECT GEN_ID(TEST_ID_GEN, 0) FROM RDB$DATABASE"));
        generator.open();
        generator.fetch(1);
        plan.unknownRows = generator.value(0, 0).toLongLong() != known;
        generator.close();
    }
    if (!m_hasGrams) return plan;
    const std::vector<QByteArray> all = listsql::grams(info::folded(text));
    if (all.empty()) return plan;
    // A few, spread over the text, are enough to pick a rare one; CONTAINING checks the whole
    // text. Counting reads as many rows as it counts: first each up to a few hundred; when none
    // is rarer, the last few of the text (more often the rare part than its start) up to the
    // cap, each only up to the rarest so far.
    constexpr size_t kAsked = 8, kCountedFurther = 3, kRequired = 4;
    constexpr int kFirstCap = 500;
    std::vector<QByteArray> grams;
    for (size_t k = 0; k < std::min(kAsked, all.size()); ++k)
        grams.push_back(all[k * all.size() / std::min(kAsked, all.size())]);
    Query counts(readingTransaction());
    counts.setSql(listsql::gramCount());
    const auto countOf = [&](const QByteArray& gram, qint64 cap) {
        counts.setParameters({int(cap), gram});
        counts.open();
        counts.fetch(1);
        const qint64 n = counts.value(0, 0).toLongLong();
        counts.close();
        return n;
    };
    std::vector<std::pair<qint64, size_t>> byCount;
    for (size_t k = 0; k < grams.size(); ++k)
        byCount.emplace_back(countOf(grams[k], kFirstCap), k);
    if (std::min_element(byCount.begin(), byCount.end())->first >= kFirstCap) {
        qint64 rarest = listsql::gramCap;
        for (auto& counted : byCount)
            counted.first = listsql::gramCap; // not known closer: taken as common
        for (size_t k = grams.size();
             k-- > grams.size() - std::min(kCountedFurther, grams.size());) {
            byCount[k].first = countOf(grams[k], rarest);
            rarest = std::max<qint64>(1, std::min(rarest, byCount[k].first));
        }
    }
    std::sort(byCount.begin(), byCount.end());
    // Common even at its rarest: the scan finds a screen of matches soon enough.
    if (byCount.front().first >= listsql::gramCap) return plan;
    // The others only where they are known to narrow it: a common one costs a look-up per row
    // and drops almost none.
    for (size_t k = 0; k < std::min(kRequired, byCount.size()); ++k)
        if (k == 0 || byCount[k].first < listsql::gramCap)
            plan.grams.push_back(grams[byCount[k].second]);
    return plan;
}

qint64 Session::count(const QString& text) {
    if (m_hasInfo && !text.isEmpty()) return totals(text).count;
    const ListRead read(*this);
    connectUnlessBeside();
    Query count(readingTransaction());
    count.setSql(QLatin1String(storedfile::filteredCountSql));
    count.setParameters({text});
    count.open();
    count.fetch(1);
    qint64 matches = count.value(0, 0).toLongLong();
    count.close();
    if (m_writers && m_writers->holdsRows()) matches += m_writers->countRows(text);
    return matches;
}

ListTotals Session::totals(const QString& text) {
    const ListRead read(*this);
    connectUnlessBeside();
    const listsql::FilterPlan plan = planFor(text);
    // Read before the counts: a file stored meanwhile moves it on.
    qint64 generatorBefore = -1;
    if (m_hasInfo && text.isEmpty()) {
        Query generator(readingTransaction());
        generator.setSql(QStringLiteral("SELECT GEN_ID(TEST_ID_GEN, 0) FROM RDB$DATABASE"));
        generator.open();
        generator.fetch(1);
        generatorBefore = generator.value(0, 0).toLongLong();
        generator.close();
    }
    Query sums(readingTransaction());
    sums.setSql(listsql::totals(m_hasInfo, !text.isEmpty(), plan));
    sums.setParameters(listsql::parameters(text, m_hasInfo, plan));
    sums.open();
    sums.fetch(1);
    ListTotals out;
    out.count = sums.value(0, 0).toLongLong();
    out.bytes = sums.value(0, 1).toLongLong();
    out.lengthMs = sums.value(0, 2).toLongLong();
    out.sizeUnknown = out.count - sums.value(0, 3).toLongLong();
    out.lengthUnknown = out.count - sums.value(0, 4).toLongLong();
    if (generatorBefore >= 0)
        m_allKnownAt = sums.value(0, 5).toLongLong() == out.count ? generatorBefore : -1;
    sums.close();
    if (m_writers && m_writers->holdsRows()) {
        const qint64 more = m_writers->countRows(text);
        out.count += more;
        out.sizeUnknown += more;
        out.lengthUnknown += more;
    }
    return out;
}

qint64 Session::blobSize(qint64 id, BlobId file) {
    const ListRead read(*this);
    connectUnlessBeside();
    return BlobReader(holderOf(id), file).totalLength();
}

TitleRows Session::rowsWithIds(const std::vector<qint64>& asked) {
    // Always as many marks, so that the statement is prepared once; the last ID fills a part.
    // Each ID once: in two parts its row would come twice.
    constexpr size_t kBatch = 64;
    std::vector<qint64> ids = asked;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TitleRows rows;
    if (ids.empty()) return rows;
    Query query(readingTransaction());
    query.setSql(storedfile::rowsWithIdsSql(int(std::min(kBatch, ids.size()))));
    for (size_t from = 0; from < ids.size(); from += kBatch) {
        std::vector<QVariant> part;
        for (size_t k = 0; k < std::min(kBatch, ids.size()); ++k)
            part.emplace_back(ids[std::min(from + k, ids.size() - 1)]);
        query.setParameters(std::move(part));
        query.rerun();
        while (query.fetchTitles(fetchPart, rows) > 0) {
        }
    }
    query.close();
    return rows;
}

TitleRows Session::rowsTitled(const QString& title) {
    TitleRows rows;
    Query query(readingTransaction());
    query.setSql(storedfile::rowsTitledSql());
    query.setParameters({title});
    try {
        query.open();
    } catch (const Error& e) {
        // Longer than a title can be: no row has it.
        if (e.isConnectionLost() || title.toUtf8().size() <= storedfile::titleBytes) throw;
        return rows;
    }
    while (query.fetchTitles(fetchPart, rows) > 0) {
    }
    query.close();
    // The column compares without trailing blanks; the title given is matched as it is.
    TitleRows exact;
    const QByteArray bytes = title.toUtf8();
    for (int r = 0; r < rows.size(); ++r)
        if (rows.title(r) == title)
            exact.add(qint32(rows.id(r)), bytes.constData(), int(bytes.size()), rows.file(r));
    return exact;
}

void Session::store(const QString& path, StoreRun& out, std::stop_token stop, Progress* progress) {
    out.files = {path};
    startWriting();
    StoreNotes notes;
    if (const int parts = partsFor(path); parts > 0) {
        // The parts path records no info: the backfill reads the row later.
        if (!m_writers)
            m_writers = std::make_unique<Writers>(m_connection.params(), Writers::defaultCount);
        out.outcome = storeFileByParts(m_query, *m_writers, parts, path, m_partsAllowed, stop,
                                       progress, [this] { giveWayToList(); });
    } else {
        out.outcome = storeFile(
            m_query, path, stop, progress, [this] { giveWayToList(); },
            m_hasInfo ? &notes : nullptr);
    }
    out.stored = out.outcome == Outcome::Finished ? 1 : 0;
    if (out.stored) out.storedFiles = {path};
    out.alreadyStored = std::move(notes.alreadyStored);
}

void Session::drop(const QStringList& paths, StoreRun& out, std::stop_token stop,
                   Progress* progress, const std::function<void(const QStringList&)>& listed) {
    Progress own; // where the run counts its files when the caller does not
    if (!progress) progress = &own;
    out.files = filesToStore(paths, out.failures);
    out.unlisted = int(out.failures.size());
    if (listed) listed(out.files);
    if (out.files.isEmpty()) return;
    startWriting();
    StoreNotes notes;
    StoreNotes* noting = m_hasInfo ? &notes : nullptr;
    const auto noted = qScopeGuard([&] { out.alreadyStored = std::move(notes.alreadyStored); });
    // One big file goes in parts, as a store of it does.
    if (const int parts = out.files.size() == 1 ? partsFor(out.files[0]) : 0; parts > 0) {
        if (!m_writers)
            m_writers = std::make_unique<Writers>(m_connection.params(), Writers::defaultCount);
        try {
            out.outcome = storeFileByParts(m_query, *m_writers, parts, out.files[0], m_partsAllowed,
                                           stop, progress, [this] { giveWayToList(); });
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
            out.failures.push_back({out.files[0], e});
            out.outcome = Outcome::Finished;
            return;
        }
        if (out.outcome == Outcome::Finished) {
            out.stored = 1;
            out.storedFiles = out.files;
        }
        return;
    }
    if (const int writers = writersFor(int(out.files.size())); writers > 0) {
        if (!m_writers)
            m_writers = std::make_unique<Writers>(m_connection.params(), Writers::defaultCount);
        m_writers->foldedFilter = m_hasInfo;
        std::vector<bool> stored;
        // Also when the attachment goes: the files it took with it are told.
        auto told = qScopeGuard([&] {
            for (int i = 0; i < out.files.size() && size_t(i) < stored.size(); ++i)
                if (stored[size_t(i)]) out.storedFiles << out.files[i];
            out.stored = int(out.storedFiles.size());
        });
        out.outcome = storeFilesSideBySide(*m_writers, out.files, stop, progress, out.failures,
                                           stored, writers, noting);
        return;
    }
    // A cancelled run, or one whose attachment went, got as far as the file it ended in.
    bool whole = false;
    auto told = qScopeGuard([&] {
        const int tried = whole ? int(out.files.size()) : progress->file.load();
        out.stored = tried - (int(out.failures.size()) - out.unlisted);
        QSet<QString> failed;
        for (const StoreFailure& f : out.failures)
            failed.insert(f.path);
        for (int i = 0; i < std::min<int>(tried, int(out.files.size())); ++i)
            if (!failed.contains(out.files[i])) out.storedFiles << out.files[i];
    });
    out.outcome = storeFiles(
        m_query, out.files, stop, progress, out.failures, [this] { giveWayToList(); }, noting);
    whole = out.outcome == Outcome::Finished;
}

Outcome Session::save(qint64 id, std::optional<BlobId> file, const QString& path,
                      const QString& title, std::stop_token stop, Progress* progress,
                      Durability durability) {
    Transaction* holder = nullptr;
    bool onRead = false;
    {
        // Started here, under the lock, so that a read beside finds it started and only reads
        // its handle; a save beside the first change keeps the read transaction until it ends.
        const std::lock_guard lock(m_listMutex);
        connectUnlessBeside();
        holder = &holderOf(id);
        holder->start();
        onRead = holder == m_readTransaction;
        if (onRead) ++m_readersOfReadTransaction;
    }
    auto done = qScopeGuard([&] {
        if (!onRead) return;
        const std::lock_guard lock(m_listMutex);
        --m_readersOfReadTransaction;
    });
    try {
        // A scratch copy (for playing) is no save of the user's: it waits for no extra query.
        const Checksum sum{file && durability == Durability::Synced ? checksumOf(id)
                                                                    : QByteArray()};
        return saveBlob(*holder, file, path, stop, progress, durability, sideReads(id), sum);
    } catch (const Error& e) {
        throw namedByTitle(e, title);
    }
}

Outcome Session::read(qint64 id, std::optional<BlobId> file,
                      const std::function<bool(const char*, qint64)>& write, std::stop_token stop) {
    if (!file) return Outcome::Finished;
    BlobReader reader(holderOf(id), *file);
    // Many segments a write: standard output is often a pipe.
    std::vector<char> buffer(size_t(16 * transferStep));
    while (!reader.atEnd()) {
        if (stop.stop_requested()) return Outcome::Cancelled;
        const qint64 got = reader.read(buffer.data(), qint64(buffer.size()));
        if (got > 0 && !write(buffer.data(), got)) return Outcome::Cancelled;
    }
    return Outcome::Finished;
}

Outcome Session::exportFiles(const std::vector<ExportItem>& asked, const QStringList& titles,
                             ExistingPolicy existing, std::vector<StoreFailure>& failures,
                             std::stop_token stop, Progress* progress) {
    {
        // Started under the lock, as for a save: a read beside only reads its handle.
        const std::lock_guard lock(m_listMutex);
        readingTransaction().start();
    }
    std::vector<ExportItem> items = asked;
    if (m_hasInfo) {
        std::vector<qint64> ids;
        for (const ExportItem& item : items)
            if (item.file && item.sha256.isEmpty()) ids.push_back(item.id);
        if (!ids.empty()) {
            std::unordered_map<qint64, QByteArray> sums;
            for (const info::Unread& u : info::withChecksums(readingTransaction(), ids))
                sums[u.id] = u.sha256;
            for (ExportItem& item : items)
                if (item.file && item.sha256.isEmpty()) item.sha256 = sums[item.id];
        }
    }
    const Outcome outcome =
        exportBlobs(readingTransaction(), items, stop, progress, existing, failures, sideReads(0),
                    [this](const ExportItem& item) -> Transaction& { return holderOf(item.id); });
    for (StoreFailure& failure : failures) {
        if (failure.error.kind() != Error::Kind::RowChanged) continue;
        const auto it = std::find_if(items.begin(), items.end(),
                                     [&](const ExportItem& i) { return i.path == failure.path; });
        if (it != items.end())
            failure.error = namedByTitle(failure.error, titles.value(it - items.begin()));
    }
    return outcome;
}

void Session::remove(const std::vector<qint64>& ids, qint64* failedId) {
    startWriting();
    const int key = m_query.columnIndex(QLatin1String(storedfile::id));
    std::vector<qint64> own;
    std::map<int, std::vector<qint64>> held; // by the writer that holds them
    for (qint64 id : ids) {
        if (const int writer = writerOf(id); writer >= 0)
            held[writer].push_back(id);
        else
            own.push_back(id);
    }
    if (held.empty()) {
        m_query.deleteIds(ids, key, failedId);
        if (m_hasInfo) info::removed(m_transaction, ids);
        m_touched.unite(QSet<qint64>(ids.begin(), ids.end()));
        return;
    }
    // All or none across the attachments. The writers' rows first: nobody else sees them, so
    // only a lost attachment fails there.
    std::vector<int> marked;
    try {
        for (auto& [writer, rows] : held) {
            m_writers->transaction(writer).executeImmediate(markSql(kSavepointSql));
            marked.push_back(writer);
            m_writers->query(writer).deleteIds(rows, key, failedId);
            if (m_hasInfo) info::removed(m_writers->transaction(writer), rows);
        }
        if (!own.empty()) {
            m_query.deleteIds(own, key, failedId);
            if (m_hasInfo) info::removed(m_transaction, own);
        }
    } catch (const Error&) {
        for (int writer : marked) {
            try {
                m_writers->transaction(writer).executeImmediate(markSql(kRollbackToSavepointSql));
            } catch (const Error&) {
                // Its attachment is gone, and with it what it held: the job's end says so.
            }
        }
        throw;
    }
    for (int writer : marked)
        m_writers->transaction(writer).executeImmediate(markSql(kReleaseSavepointSql));
    m_touched.unite(QSet<qint64>(ids.begin(), ids.end()));
}

QString Session::rename(qint64 id, const QString& title) {
    startWriting();
    const int writer = writerOf(id);
    Query& holder = writer >= 0 ? m_writers->query(writer) : m_query;
    const QString stored =
        holder.renameId(id, holder.columnIndex(QLatin1String(storedfile::id)),
                        holder.columnIndex(QLatin1String(storedfile::title)), title);
    if (m_hasInfo) info::renamed(holder.transaction(), id, stored);
    m_touched.insert(id);
    return stored;
}

std::optional<QString> Session::renamedTitle(const QString& typed, const QString& current) {
    // Trailing blanks go as the column drops them; what is left must name the file.
    QString title = typed;
    while (!title.isEmpty() && title.back().isSpace())
        title.chop(1);
    if (title.trimmed().isEmpty()) throw Error(Error::Kind::EmptyTitle, QString());
    if (title == current) return std::nullopt;
    return title;
}

void Session::commit(CommitRun& out) {
    if (m_readQuery) m_readQuery->close();
    const bool together = m_writers && m_writers->holdsRows();
    CommitTicket ticket;
    std::vector<int> waiting;
    try {
        waiting = commitTogether(m_transaction, m_writers.get(), &ticket);
    } catch (const Error& e) {
        if (e.isConnectionLost() && ticket.sent) {
            // The server may have kept it all: asked once connected again.
            m_lostCommit = ticket;
            out.sent = true;
        } else if (together && !e.isConnectionLost()) {
            // A commit that spans the writers and fails undoes all of it, as a lost attachment
            // does: the caller hears of it as one.
            forgetConnection();
            out.connectionLost = true;
        }
        throw;
    }
    for (const auto& [id, writer] : m_writerOf)
        if (std::find(waiting.begin(), waiting.end(), writer) != waiting.end()) ++out.waitingFiles;
    const std::lock_guard lock(m_listMutex);
    forgetWritersRows();
    if (m_readTransaction) m_readTransaction->commit();
    m_writing = false;
    m_touched.clear();
}

Reckoning Session::reckon() {
    Reckoning out;
    const CommitTicket ticket = std::exchange(m_lostCommit, {});
    if (!m_connection.isConnected()) m_connection.connect();
    out.state = commitStateOf(m_connection, ticket);
    // Its parts, should it have had any, are decided now that its attachment is gone.
    try {
        out.settled = settleLimbo(m_connection);
    } catch (const Error& e) {
        if (e.isConnectionLost()) throw;
    }
    return out;
}

void Session::rollback() {
    const std::lock_guard lock(m_listMutex);
    m_query.cancelInsert();
    m_query.close();
    m_listQuery.close();
    m_transaction.rollback();
    if (m_writers) m_writers->rollback();
    forgetWritersRows();
    m_writing = false;
    m_touched.clear();
}

void Session::startWriting() {
    // The write transaction starts before the list, beside, may read in it.
    const std::lock_guard lock(m_listMutex);
    if (!m_writing) {
        // The read transaction has nothing to keep; the list reads on in the write transaction.
        if (m_readQuery) m_readQuery->close();
        // Unless a save beside reads in it: then the commit ends it, with the write one.
        if (m_readTransaction && m_readersOfReadTransaction == 0) m_readTransaction->commit();
    }
    if (!m_query.isOpen()) m_query.open();
    m_writing = true;
}

SideReads Session::sideReads(qint64 id) {
    // Beside a transfer the lanes may be the transfer's: one handle, the session's own.
    if (m_connection.isLocal() || m_connection.isBesideThread()) return {};
    if (!m_lanes) m_lanes = std::make_unique<Lanes>(m_connection.params(), Lanes::defaultCount);
    return {m_lanes.get(), id, sideRangeBytes, sideMinRoundTripNs};
}

void Session::forgetConnection() noexcept {
    // A read beside holds the lock while it reads: it finds the connection gone afterwards.
    const std::lock_guard lock(m_listMutex);
    for (Query* q : {&m_query, &m_listQuery, m_readQuery}) {
        if (!q) continue;
        q->cancelInsert();
        try {
            q->close();
        } catch (const std::exception&) {
            // Its statements went with the attachment.
        }
    }
    // The attachment may live on when only a writer's was lost: what it holds is undone, or the
    // engine would refuse to detach it.
    for (Transaction* t : {&m_transaction, m_readTransaction}) {
        if (!t) continue;
        try {
            t->rollback();
        } catch (const std::exception&) {
            t->forget();
        }
    }
    m_writing = false;
    m_touched.clear();
    m_connection.disconnect();
    // What the writers hold goes with the rest: all of a run's rows, or none. Their links may
    // have gone with the window's, which the client's rollback does not tell: they attach
    // afresh too.
    if (m_writers) {
        m_writers->rollback();
        m_writers->disconnect();
    }
    forgetWritersRows();
}

bool Session::needsEnd() const {
    return m_connection.isConnected() || m_writers;
}

void Session::detachLanes() {
    if (m_lanes) m_lanes->detachAll();
}

void Session::end() {
    const std::lock_guard lock(m_listMutex);
    m_query.cancelInsert();
    for (Transaction* t : {&m_transaction, m_readTransaction}) {
        if (!t) continue;
        try {
            t->rollback();
        } catch (const Error&) {
            // The attachment goes next; the engine undoes what it held.
        }
    }
    m_connection.disconnect();
    if (m_lanes) m_lanes->detachAll();
    if (m_writers) {
        const Writers::Use use(*m_writers);
        m_writers->rollback();
        m_writers->disconnect();
    }
}

Transaction& Session::holderOf(qint64 id) {
    const int writer = writerOf(id);
    return writer >= 0 ? m_writers->transaction(writer) : readingTransaction();
}

int Session::writerOf(qint64 id) const {
    if (!m_writers) return -1;
    const auto it = m_writerOf.find(id);
    return it == m_writerOf.end() ? -1 : it->second;
}

int Session::writersFor(int files) {
    if (m_connection.isLocal() || files < 2) return 0;
    // One round trip to the server, for how long the link makes every segment wait.
    QElapsedTimer clock;
    clock.start();
    m_connection.pageSize();
    return Writers::countFor(files, clock.nsecsElapsed(), sideMinRoundTripNs);
}

int Session::partsFor(const QString& path) {
    if (m_connection.isLocal() || m_partsAllowed == false) return 0;
    const qint64 size = QFileInfo(path).size();
    if (size < partMinBytes) return 0;
    // One round trip to the server, for how long the link makes every segment wait.
    QElapsedTimer clock;
    clock.start();
    m_connection.pageSize();
    return parts::countFor(size, clock.nsecsElapsed(), partMinBytes, partMinRoundTripNs);
}

void Session::readWritersRows() {
    m_writersRows.clear();
    m_writersRowsPending = false;
    if (!m_writers || !m_writers->holdsRows()) return;
    std::vector<int> owners;
    m_writersRows = m_writers->rows(m_filterText, owners);
    for (int r = 0; r < m_writersRows.size(); ++r)
        m_writerOf[m_writersRows.id(r)] = owners[size_t(r)];
    m_writersRowsPending = true;
}

void Session::addWritersRows(TitleRows& rows, bool atEnd) {
    if (!atEnd || !m_writersRowsPending) return;
    rows.append(m_writersRows);
    m_writersRows.clear();
    m_writersRowsPending = false;
}

QByteArray Session::checksumOf(qint64 id) {
    if (!m_hasInfo) return {};
    const std::vector<info::Unread> rows = info::withChecksums(holderOf(id), {id});
    return rows.empty() ? QByteArray() : rows.front().sha256;
}

void Session::readWhole(Transaction& transaction, const info::Unread& u, QByteArray& sum,
                        info::Facts* facts, std::stop_token stop, Progress* progress) {
    // A scratch copy in a folder of its own, named as stored: its ending tells TagLib the kind.
    QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("blobinserts-XXXXXX")));
    if (!folder.isValid()) throw Error(Error::Kind::CannotCreate, folder.path());
    QString suffix = QFileInfo(u.title).suffix();
    suffix.remove(QLatin1Char('/'));
    const QString path = folder.filePath(suffix.isEmpty() ? QStringLiteral("file")
                                                          : QStringLiteral("file.") + suffix);
    Checksum checksum;
    checksum.got = &sum;
    if (saveBlob(transaction, u.file, path, stop, progress, Durability::Scratch, sideReads(u.id),
                 checksum) == Outcome::Cancelled)
        return;
    if (!u.file) sum = QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex();
    if (facts) {
        facts->size = QFileInfo(path).size();
        facts->sha256 = sum;
        facts->audio = readAudioInfo(path);
    }
}

bool Session::recordRead(const info::Unread& u, const info::Facts& facts) {
    Transaction own(m_connection);
    info::Recorder recorder(own);
    try {
        const bool there = recorder.fill(u.id, u.title, facts);
        own.commit();
        return there;
    } catch (const Error& e) {
        own.rollback();
        // Another transaction holds the row's info (a rename not committed): later.
        if (e.isConflict()) return false;
        throw;
    }
}

int Session::backfill(int most, std::stop_token stop) {
    if (!m_hasInfo || !m_connection.isConnected()) return 0;
    if (!std::exchange(m_orphansDropped, true)) {
        Transaction own(m_connection);
        info::dropOrphans(own);
        own.commit();
    }
    Transaction reading(m_connection, Transaction::Mode::SnapshotReadOnly);
    const std::vector<info::Unread> rows = info::unread(reading, most, m_backfilledTo);
    int done = 0;
    for (const info::Unread& u : rows) {
        if (stop.stop_requested()) break;
        m_backfilledTo = std::max(m_backfilledTo, u.id);
        ++done;
        if (m_touched.contains(u.id)) continue;
        QByteArray sum;
        info::Facts facts;
        try {
            readWhole(reading, u, sum, &facts, stop, nullptr);
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
            continue; // unreadable here; Verify names it
        }
        if (stop.stop_requested()) break;
        recordRead(u, facts);
    }
    reading.commit();
    return done;
}

VerifyRun Session::verify(const std::vector<qint64>& ids, std::stop_token stop,
                          Progress* progress) {
    VerifyRun out;
    connectUnlessBeside();
    Transaction& reading = readingTransaction();
    const std::vector<info::Unread> rows =
        m_hasInfo ? info::withChecksums(reading, ids) : std::vector<info::Unread>{};
    // Without the table there is no checksum to compare with, nor anywhere to keep one.
    qint64 total = 0;
    for (const info::Unread& u : rows)
        total += std::max<qint64>(u.size, 0);
    if (progress) {
        progress->total = total;
        progress->done = 0;
    }
    qint64 base = 0;
    for (const info::Unread& u : rows) {
        if (stop.stop_requested()) {
            out.outcome = Outcome::Cancelled;
            return out;
        }
        Progress share;
        QByteArray sum;
        info::Facts facts;
        const bool first = u.sha256.isEmpty();
        try {
            readWhole(reading, u, sum, first ? &facts : nullptr, stop, &share);
        } catch (const Error& e) {
            if (e.isConnectionLost()) throw;
            out.unreadable.push_back({u.title, e});
            continue;
        }
        if (stop.stop_requested()) {
            out.outcome = Outcome::Cancelled;
            return out;
        }
        ++out.checked;
        if (first) {
            ++out.firstTime;
            recordRead(u, facts);
        } else if (sum != u.sha256) {
            out.differs << u.title;
        }
        base += std::max<qint64>(u.size, 0);
        report(progress, base);
    }
    return out;
}

void Session::forgetWritersRows() {
    m_writerOf.clear();
    m_writersRows.clear();
    m_writersRowsPending = false;
}

} // namespace db
