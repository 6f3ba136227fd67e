#pragma once

#include "db/AudioInfo.h"
#include "db/Blob.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>
#include <vector>

namespace db {

class Command;
class Query;
class Transaction;

namespace info {

// What was found of one stored file by reading it whole.
struct Facts {
    qint64 size = 0;
    QByteArray sha256; // hex
    AudioInfo audio;
    std::optional<QDateTime> storedAt; // null: not known (the backfill's rows)
};

// The rows of TEST_INFO one transaction writes for what it stores, the statements prepared once.
class Recorder {
public:
    explicit Recorder(Transaction& transaction);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Row id's info, as read (STATE 1); title is its MP3TITLE as stored.
    void insert(qint64 id, const QString& title, const Facts& facts);
    // The same for a row stored before: only where row id is in TEST still (false when not),
    // over an info row of STATE 0.
    bool fill(qint64 id, const QString& title, const Facts& facts);
    // The MP3TITLE of the lowest row other than id whose file has this SHA-256.
    std::optional<QString> storedAs(const QByteArray& sha256, qint64 id);

private:
    std::vector<QVariant> values(qint64 id, const QString& title, const Facts& facts) const;
    Transaction& m_transaction;
    std::unique_ptr<Command> m_insert, m_fillInsert, m_dropStale;
    std::unique_ptr<Query> m_same;
};

// Keeps row id's SORT_TITLE and FOLDED in step with its new title.
void renamed(Transaction& transaction, qint64 id, const QString& title);
// Deletes the rows' info.
void removed(Transaction& transaction, const std::vector<qint64>& ids);
// Deletes info rows whose TEST row is gone (another program deleted it); how many.
qint64 dropOrphans(Transaction& transaction);

// A row to read whole: its title, file and what its info row says.
struct Unread {
    qint64 id = 0;
    QString title;
    std::optional<BlobId> file;
    QByteArray sha256; // empty: none recorded
    qint64 size = -1;  // -1: not known
};
// Up to most rows without an info row or with one of STATE 0, oldest ID first, after ID after.
std::vector<Unread> unread(Transaction& transaction, int most, qint64 after);
// The rows with these IDs (all rows: none given), with their checksums, in ID order.
std::vector<Unread> withChecksums(Transaction& transaction, const std::vector<qint64>& ids);

} // namespace info
} // namespace db
