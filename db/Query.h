#pragma once

#include "db/Blob.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <deque>
#include <memory>
#include <vector>

namespace db {

class Transaction;
class TitleRows;

// A SELECT on one table: rows fetched on demand, a current row, one pending insert at a time
// (posted with an INSERT generated from the selected columns), refresh in the same transaction.
// A BLOB column's value is a db::BlobId; the bytes are read only through BlobReader.
//
// Threads: the query, its fetched rows and its pending row are the connection owner's, like
// every other object on the connection; a view keeps copies of its own (db::TitleRows).
class Query : public QObject {
    Q_OBJECT
public:
    explicit Query(Transaction& transaction, QObject* parent = nullptr);
    ~Query() override;

    Transaction& transaction() const { return m_transaction; }

    void setSql(const QString& sql) { m_sql = sql; }
    const QString& sql() const { return m_sql; }
    // Values for the statement's "?" marks, in order, bound each time it runs; never spliced
    // into the text.
    void setParameters(std::vector<QVariant> values) { m_parameters = std::move(values); }

    // Connects and starts the transaction as needed; does nothing when already open.
    void open();
    bool isOpen() const;
    // Posts a pending insert first.
    void close();

    int columnCount() const;
    QString columnName(int column) const;
    int columnIndex(const QString& name) const; // case-insensitive, -1 when absent
    bool isBlob(int column) const;

    int rowCount() const { return m_width ? int(m_cells.size() / m_width) : 0; }
    bool atEnd() const { return m_atEnd; }
    // Whether a fetch could bring more rows now: open, not at the end, and this thread may
    // reach the engine.
    bool canFetch() const;
    // Fetches up to count more rows; returns how many came.
    int fetch(int count);
    void fetchAll();
    QVariant value(int row, int column) const;
    // The BLOB id in a BLOB column, nothing for null.
    std::optional<BlobId> blobId(int row, int column) const;

    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    QVariant currentValue(int column) const { return value(m_current, column); }

    // Starts a new row with every column null; a pending one is posted first.
    void insert();
    bool isInserting() const { return m_pending.has_value(); }
    // Text is cut to what the column holds, on a character boundary, trailing blanks dropped.
    void setValue(int column, const QVariant& value);
    QVariant pendingValue(int column) const;
    // Inserts the pending row within the transaction.
    void post();
    // As post(), and returns the value the row got in keyColumn (the ID a trigger gave it).
    qint64 postReturning(int keyColumn);
    void cancelInsert() noexcept { m_pending.reset(); }

    // Deletes the rows whose keyColumn (the primary key) holds the given values, all or none:
    // when one fails (another transaction changed or deleted it) the others are undone, its
    // value is put in failedId and the engine's error thrown.
    void deleteIds(const std::vector<qint64>& ids, int keyColumn, qint64* failedId = nullptr);
    // Gives the row whose keyColumn holds id a new text in textColumn, cut as setValue cuts it;
    // returns the text as stored. A row that is not there (deleted by a commit this
    // transaction sees) throws Error::Kind::NoSuchRow; one another transaction changed or
    // deleted first throws the engine's error (Error::isConflict()).
    QString renameId(qint64 id, int keyColumn, int textColumn, const QString& text);

    // Runs the query again in the same transaction without fetching; the fetched rows go.
    void rerun();
    // Fetches up to count more stored-file rows into into, not into this query's own rows;
    // returns how many came.
    int fetchTitles(int count, TitleRows& into);

    // Runs the query again in the same transaction, keeping the current row number.
    void refresh();

private:
    struct Statement;
    void execute();
    // The next row into the output buffers; false at the end.
    bool fetchRow();
    void checkHome() const;
    QString prepareInsert();
    friend class Command;

    Transaction& m_transaction;
    QString m_sql;
    std::vector<QVariant> m_parameters;
    std::unique_ptr<Statement> m_select;
    std::unique_ptr<Statement> m_insert;
    std::deque<QVariant> m_cells; // the fetched rows, one after the other; grows without moving
    size_t m_width = 0;           // columns per row
    std::optional<std::vector<QVariant>> m_pending;
    int m_current = -1;
    bool m_atEnd = true;
    int m_hook = 0;
    bool m_insertReturns = false; // m_insert ends in RETURNING
};

// A statement that returns no rows (INSERT, UPDATE, DELETE), prepared on first run and run
// again with other values for its marks, in one transaction; the owner's thread.
class Command {
public:
    Command(Transaction& transaction, QString sql);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    // Returns how many rows it inserted, changed or deleted.
    qint64 run(const std::vector<QVariant>& values = {});

private:
    Transaction& m_transaction;
    QString m_sql;
    std::unique_ptr<Query::Statement> m_statement;
};

} // namespace db
