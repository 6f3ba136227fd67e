/*
 * Writes and reads the TEST_INFO rows that hold what reading a stored file whole found. A Recorder
 * bound to one transaction prepares its insert, stale-row delete and checksum lookup on first use,
 * then reuses them for every file that transaction handles. The free functions keep info rows in
 * step when TEST rows are renamed or deleted. unread and withChecksums read TEST joined to
 * TEST_INFO, and both map each row through unreadOf in kRowsSql's column order.
 */
#include "db/InfoRows.h"

#include "db/Error.h"
#include "db/Info.h"
#include "db/Query.h"
#include "db/Transaction.h"

#include <QStringList>
#include <ibase.h>

namespace db::info {

namespace {

// The columns an insert fills, in the order of values().
constexpr const char* kColumns[] = {id,       state,    size,       storedAt,  sha256, format,
                                    lengthMs, channels, sampleRate, tagTitle,  artist, album,
                                    track,    year,     sortTitle,  foldedText};

// Builds one column name and one mark per kColumns entry, so values() must return exactly as many
// values in the same order. STORED_AT's mark takes milliseconds since the epoch as a BIGINT and
// adds them to the epoch timestamp: 1000 gives 1970-01-01 00:00:01.
QString insertSql() {
    QStringList names, marks;
    for (const char* name : kColumns) {
        names << QLatin1String(name);
        marks << (name == storedAt
                      ? QStringLiteral("DATEADD(MILLISECOND, CAST(? AS BIGINT), TIMESTAMP "
                                       "'1970-01-01 00:00:00')")
                      : QStringLiteral("?"));
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(QLatin1String(table), names.join(QLatin1String(", ")),
             marks.join(QLatin1String(", ")));
}

// Text cut to what a column of this many bytes holds, whatever the database's character set.
QVariant fitted(const QString& text, int bytes) {
    // Empty text is stored as null, not as an empty string.
    if (text.isEmpty()) return {};
    QString out = text;
    // Chops one UTF-16 unit at a time, or two when the last is a low surrogate, so a pair is never
    // split. With a limit of 200, a 201-byte text ending in a 4-byte character loses that whole
    // character and keeps 197 bytes.
    while (out.toUtf8().size() > bytes)
        out.chop(out.size() > 1 && out.back().isLowSurrogate() ? 2 : 1);
    return out;
}

// An absent value is stored as null.
QVariant maybe(const std::optional<int>& value) {
    return value ? QVariant(*value) : QVariant();
}

// True when any code in the error is a unique-key violation or a duplicate-value error.
bool isDuplicate(const Error& e) {
    for (const long code : e.codes())
        if (code == isc_unique_key_violation || code == isc_no_dup) return true;
    return false;
}

// Columns are read in kRowsSql's order: ID, MP3TITLE, MP3FILE, SHA256, FILE_SIZE.
Unread unreadOf(const Query& query, int row) {
    Unread u;
    u.id = query.value(row, 0).toLongLong();
    u.title = query.value(row, 1).toString();
    u.file = query.blobId(row, 2);
    u.sha256 = query.value(row, 3).toString().trimmed().toLatin1();
    const QVariant size = query.value(row, 4);
    // A null size, as for a row with no info row, becomes -1.
    u.size = size.isNull() ? -1 : size.toLongLong();
    return u;
}

std::vector<Unread> readRows(Query& query) {
    std::vector<Unread> rows;
    query.open();
    query.fetchAll();
    for (int r = 0; r < query.rowCount(); ++r)
        rows.push_back(unreadOf(query, r));
    query.close();
    return rows;
}

// A LEFT JOIN, so TEST rows without an info row still appear, with a null checksum and size.
const char kRowsSql[] =
    "SELECT T.ID, T.MP3TITLE, T.MP3FILE, I.SHA256, I.FILE_SIZE FROM TEST T LEFT JOIN TEST_INFO I "
    "ON I.ID = T.ID";

} // namespace

Recorder::Recorder(Transaction& transaction) : m_transaction(transaction) {}

Recorder::~Recorder() = default;

std::vector<QVariant> Recorder::values(qint64 rowId, const QString& title,
                                       const Facts& facts) const {
    const AudioInfo& a = facts.audio;
    // Order must match kColumns. STATE is always stateRead here, and SORT_TITLE comes from the
    // stored title, not from the tag's title.
    return {rowId,
            stateRead,
            facts.size,
            facts.storedAt ? QVariant(facts.storedAt->toMSecsSinceEpoch()) : QVariant(),
            QString::fromLatin1(facts.sha256),
            fitted(a.format, 16),
            maybe(a.lengthMs),
            maybe(a.channels),
            maybe(a.sampleRate),
            fitted(a.title, 200),
            fitted(a.artist, 200),
            fitted(a.album, 200),
            maybe(a.track),
            maybe(a.year),
            fitted(folded(title), 200),
            foldedColumn(title, a.artist, a.album)};
}

void Recorder::insert(qint64 rowId, const QString& title, const Facts& facts) {
    // Prepared on the first insert and kept for the Recorder's lifetime.
    if (!m_insert) m_insert = std::make_unique<Command>(m_transaction, insertSql());
    m_insert->run(values(rowId, title, facts));
}

bool Recorder::fill(qint64 rowId, const QString& title, const Facts& facts) {
    {
        // Checked in the same transaction that writes, so the row's presence is judged by that
        // transaction's view.
        Query there(m_transaction);
        there.setSql(QStringLiteral("SELECT COUNT(*) FROM TEST WHERE ID = ?"));
        there.setParameters({rowId});
        there.open();
        there.fetch(1);
        const bool present = there.value(0, 0).toLongLong() > 0;
        there.close();
        if (!present) return false;
    }
    if (!m_dropStale)
        m_dropStale = std::make_unique<Command>(
            m_transaction, QStringLiteral("DELETE FROM TEST_INFO WHERE ID = ? AND STATE = 0"));
    // Only a STATE 0 row is deleted. A STATE 1 row written by another program stays, and the
    // insert below then fails as a duplicate, which is ignored.
    m_dropStale->run({rowId});
    try {
        insert(rowId, title, facts);
    } catch (const Error& e) {
        // Another program's backfill got there first.
        if (!isDuplicate(e)) throw;
    }
    return true;
}

// The query is prepared once and only rerun with new parameters for each file.
std::optional<QString> Recorder::storedAs(const QByteArray& sum, qint64 rowId) {
    if (!m_same) {
        m_same = std::make_unique<Query>(m_transaction);
        m_same->setSql(QStringLiteral(
            "SELECT FIRST 1 T.MP3TITLE FROM TEST_INFO I JOIN TEST T ON T.ID = I.ID WHERE "
            "I.SHA256 = ? AND I.ID <> ? ORDER BY I.ID"));
    }
    m_same->setParameters({QString::fromLatin1(sum), rowId});
    m_same->rerun();
    m_same->fetch(1);
    std::optional<QString> title;
    if (m_same->rowCount() > 0) title = m_same->value(0, 0).toString();
    // Left open: a close would drop the prepared statement, which the next file runs again.
    return title;
}

void renamed(Transaction& transaction, qint64 rowId, const QString& title) {
    Query tags(transaction);
    tags.setSql(QStringLiteral("SELECT ARTIST, ALBUM FROM TEST_INFO WHERE ID = ?"));
    tags.setParameters({rowId});
    tags.open();
    tags.fetch(1);
    // With no info row there is nothing to keep in step.
    if (tags.rowCount() == 0) return;
    const QString artistText = tags.value(0, 0).toString();
    const QString albumText = tags.value(0, 1).toString();
    tags.close();
    Command update(transaction,
                   QStringLiteral("UPDATE TEST_INFO SET SORT_TITLE = ?, FOLDED = ? WHERE ID = ?"));
    // SORT_TITLE and FOLDED are rebuilt from the new title together with the artist and album
    // already stored.
    update.run({fitted(folded(title), 200), foldedColumn(title, artistText, albumText), rowId});
}

void removed(Transaction& transaction, const std::vector<qint64>& ids) {
    if (ids.empty()) return;
    Command drop(transaction, QStringLiteral("DELETE FROM TEST_INFO WHERE ID = ?"));
    for (const qint64 rowId : ids)
        drop.run({rowId});
}

qint64 dropOrphans(Transaction& transaction) {
    Command drop(transaction, QStringLiteral("DELETE FROM TEST_INFO I WHERE NOT EXISTS (SELECT 1 "
                                             "FROM TEST T WHERE T.ID = I.ID)"));
    // The value returned is the number of info rows deleted.
    return drop.run();
}

std::vector<Unread> unread(Transaction& transaction, int most, qint64 after) {
    Query query(transaction);
    // ROWS is at least 1. The caller pages by passing the last ID it got as after.
    query.setSql(QStringLiteral("%1 WHERE T.ID > ? AND (I.ID IS NULL OR I.STATE = 0) ORDER BY "
                                "T.ID ROWS %2")
                     .arg(QLatin1String(kRowsSql))
                     .arg(std::max(most, 1)));
    query.setParameters({after});
    return readRows(query);
}

std::vector<Unread> withChecksums(Transaction& transaction, const std::vector<qint64>& ids) {
    if (ids.empty()) {
        Query query(transaction);
        query.setSql(QLatin1String(kRowsSql) + QStringLiteral(" ORDER BY T.ID"));
        return readRows(query);
    }
    // Always as many marks, so that the statement is prepared once; the last ID fills a part.
    constexpr size_t kBatch = 64;
    std::vector<qint64> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Sorted and deduplicated, so each batch is ascending and the batches follow one another in ID
    // order.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const size_t marks = std::min(kBatch, sorted.size());
    QStringList list;
    for (size_t k = 0; k < marks; ++k)
        list << QStringLiteral("?");
    Query query(transaction);
    query.setSql(
        QLatin1String(kRowsSql) +
        QStringLiteral(" WHERE T.ID IN (%1) ORDER BY T.ID").arg(list.join(QLatin1String(", "))));
    std::vector<Unread> rows;
    // For 70 IDs there are 64 marks: the first batch binds IDs 0 to 63, and the second binds IDs
    // 64 to 69, then repeats the last ID 58 times. A repeated ID in IN matches its row only once.
    for (size_t from = 0; from < sorted.size(); from += kBatch) {
        std::vector<QVariant> part;
        for (size_t k = 0; k < marks; ++k)
            part.emplace_back(sorted[std::min(from + k, sorted.size() - 1)]);
        query.setParameters(std::move(part));
        query.rerun();
        query.fetchAll();
        for (int r = 0; r < query.rowCount(); ++r)
            rows.push_back(unreadOf(query, r));
    }
    query.close();
    return rows;
}

} // namespace db::info
