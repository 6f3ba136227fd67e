/*
 * Runs SQL through the client library's prepared statements: a select whose rows are fetched into
 * a flat vector of cells, an insert built from that select's column description, and single
 * statements for deleting and renaming rows. open prepares the select at most once per
 * open-to-close span and executes it with m_parameters; fetch then appends row after row, m_width
 * cells each. insert, setValue and post stage one pending row and run it as an INSERT into the
 * select's table. The transaction's before-commit hook calls close, which posts a staged row and
 * drops every prepared statement. Command runs a statement with given values and reports how many
 * rows it changed.
 */
#include "db/Query.h"

#include "db/Isc_p.h"
#include "db/Transaction.h"

#include "db/Connection.h"
#include "db/Info.h"
#include "db/Settings.h"
#include "db/TitleRows.h"

#include <QByteArray>
#include <algorithm>
#include <cstring>

namespace db {

namespace {

// What the fetch call returns: a row was delivered, or the cursor has no more rows; any other
// value is a failure whose cause is in the status vector.
constexpr int kFetchOk = 0;
constexpr int kFetchEnd = 100;

// The low bit of sqltype only marks the column as nullable, so a column's type is compared with
// that bit cleared.
int sqlType(const XSQLVAR& var) {
    return var.sqltype & ~1;
}

// Most bytes one character of the given character set takes.
int bytesPerChar(int charset) {
    // Any other set counts one byte a character, so the character limit equals the byte length.
    switch (charset) {
    case 3:
        return 3; // UNICODE_FSS
    case 4:
        return 4; // UTF8
    default:
        return 1;
    }
}

// Cuts text to what a column of maxBytes bytes and maxChars characters holds, never inside a
// character, then drops trailing blanks.
QByteArray fitText(const QString& text, int maxBytes, int maxChars) {
    QByteArray out;
    int chars = 0;
    // chars counts code points, not UTF-16 units, so a surrogate pair uses one of maxChars.
    // Example: "aé€" with maxBytes 4 keeps "a" (1 byte) and "é" (2 bytes), then stops because "€"
    // would make 6 bytes.
    for (auto it = text.cbegin(); it != text.cend() && chars < maxChars; ++chars) {
        // A high surrogate at the very end of the text has no partner and is encoded alone.
        const int width = it->isHighSurrogate() && it + 1 != text.cend() ? 2 : 1;
        const QByteArray bytes = QStringView(it, width).toUtf8();
        if (out.size() + bytes.size() > maxBytes) break;
        out += bytes;
        it += width;
    }
    // Blanks are dropped after the cut, so a cut that lands just after a blank leaves no trailing
    // blank either.
    while (out.endsWith(' '))
        out.chop(1);
    return out;
}

// Text as a column of this descriptor holds it.
QString fitColumn(const XSQLVAR& var, const QString& text) {
    // The low byte of a text column's subtype is its character set; sqllen is in bytes. Example: a
    // UTF8 column of 40 bytes is held to 10 characters and 40 bytes.
    const int perChar = bytesPerChar(var.sqlsubtype & 0xff);
    return QString::fromUtf8(fitText(text, var.sqllen, var.sqllen / perChar));
}

// A table's or column's name as a quoted identifier.
QString quotedName(const char* text, short length) {
    // Inner double quotes are doubled, so a"b becomes "a""b".
    QString name = QString::fromUtf8(text, length);
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

// A text parameter's bytes: a QByteArray as it is (a piece of UTF-8 that may end inside a
// character), anything else as UTF-8.
QByteArray textBytes(const QVariant& v) {
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
}

// Fills a statement's input parameters from values, one per parameter in order.
void bindValues(XSQLDA* in, const std::vector<QVariant>& values) {
    for (int i = 0; i < in->sqld; ++i) {
        XSQLVAR& var = in->sqlvar[i];
        const QVariant& v = values[size_t(i)];
        *var.sqlind = v.isNull() ? -1 : 0;
        if (v.isNull()) continue;
        char* data = var.sqldata;
        switch (sqlType(var)) {
        // A VARYING buffer is a two-byte length followed by the bytes, which is why bind gave it
        // sqllen + 2 bytes.
        case SQL_VARYING: {
            const QByteArray bytes = textBytes(v);
            // Cut, it would be another value (a search for a shorter text, half a character).
            if (bytes.size() > var.sqllen)
                throw Error(QStringLiteral("A value of %1 bytes is longer than its %2 bytes")
                                .arg(bytes.size())
                                .arg(var.sqllen));
            // The size check above keeps the length within sqllen, so it fits the two-byte prefix.
            const short length = short(bytes.size());
            std::memcpy(data, &length, sizeof length);
            std::memcpy(data + 2, bytes.constData(), bytes.size());
            break;
        }
        case SQL_TEXT: {
            const QByteArray bytes = textBytes(v);
            if (bytes.size() > var.sqllen)
                throw Error(QStringLiteral("A value of %1 bytes is longer than its %2 bytes")
                                .arg(bytes.size())
                                .arg(var.sqllen));
            // A CHAR value is padded with blanks to its full length.
            std::memset(data, ' ', var.sqllen);
            std::memcpy(data, bytes.constData(), bytes.size());
            break;
        }
        // Numbers go in through QVariant's conversions, in the native layout the descriptor's type
        // names.
        case SQL_SHORT:
            *reinterpret_cast<ISC_SHORT*>(data) = ISC_SHORT(v.toInt());
            break;
        case SQL_LONG:
            *reinterpret_cast<ISC_LONG*>(data) = ISC_LONG(v.toInt());
            break;
        case SQL_INT64:
            *reinterpret_cast<ISC_INT64*>(data) = v.toLongLong();
            break;
        case SQL_DOUBLE:
            *reinterpret_cast<double*>(data) = v.toDouble();
            break;
        case SQL_FLOAT:
            *reinterpret_cast<float*>(data) = v.toFloat();
            break;
        // A BLOB column takes the id of a blob already written, turned into the engine's quad; it
        // never takes the bytes themselves.
        case SQL_BLOB: {
            if (!v.canConvert<BlobId>())
                throw Error(QStringLiteral("Cannot store a value of this column type"));
            const ISC_QUAD quad = toQuad(v.value<BlobId>());
            std::memcpy(data, &quad, sizeof quad);
            break;
        }
        default:
            throw Error(QStringLiteral("Cannot store a value of this column type"));
        }
    }
}

// How many rows the statement's last run inserted, updated or deleted.
qint64 changedRows(Handle& handle) {
    ISC_STATUS_ARRAY status;
    const char items[] = {isc_info_sql_records};
    char buffer[64] = {};
    api().dsql_sql_info(status, &handle, sizeof items, items, sizeof buffer, buffer);
    check(status);
    if (buffer[0] != isc_info_sql_records)
        throw Error(QStringLiteral("The database did not answer an information request"));
    // Starting at -1 tells "no count item came" (an error) from a real count of 0; the first count
    // found becomes 0 + n.
    qint64 changed = -1;
    // The end is clamped to the buffer, so a length the answer overstates cannot make the loop
    // read past it.
    const char* end =
        std::min(buffer + 3 + api().vax_integer(buffer + 1, 2), buffer + sizeof buffer);
    // p + 3 <= end makes sure a sub-item's header lies within the answer before its length is
    // read.
    for (const char* p = buffer + 3; p + 3 <= end && *p != isc_info_end;) {
        const short length = short(api().vax_integer(p + 1, 2));
        if (*p == isc_info_req_update_count || *p == isc_info_req_insert_count ||
            *p == isc_info_req_delete_count) {
            const qint64 n = infoValue(p, *p);
            changed = std::max<qint64>(changed, 0) + n;
        }
        p += 3 + length;
    }
    if (changed < 0)
        throw Error(QStringLiteral("The database did not answer an information request"));
    return changed;
}

} // namespace

// A prepared statement with its output and input descriptors and their buffers.
struct Query::Statement {
    Handle handle = 0;
    std::unique_ptr<char[]> outMemory, inMemory;
    XSQLDA* out = nullptr;
    XSQLDA* in = nullptr;
    std::vector<std::vector<char>> outData, inData;
    std::vector<short> outNull, inNull;
    // Kept apart because bind sets the nullable bit on every column.
    std::vector<bool> nullable; // of the output columns, as described
    bool cursorOpen = false;

    // When preparing or describing fails, the handle just allocated is dropped before the error
    // goes on, so no statement is left behind.
    Statement(Handle* db, Handle* tr, const QString& text) {
        const Api& isc = api();
        ISC_STATUS_ARRAY status;
        isc.dsql_allocate_statement(status, db, &handle);
        check(status);
        try {
            describe(tr, text);
        } catch (...) {
            isc.dsql_free_statement(status, &handle, DSQL_drop);
            throw;
        }
    }

    void describe(Handle* tr, const QString& text) {
        const Api& isc = api();
        ISC_STATUS_ARRAY status;
        // The first prepare gives room for 8 columns; when the statement has more, sqld says how
        // many and the description is made again with that room. The same is done for the
        // parameters below.
        out = allocate(outMemory, 8);
        const QByteArray sql = text.toUtf8();
        isc.dsql_prepare(status, tr, &handle, 0, sql.constData(), SQL_DIALECT_V6, out);
        check(status);
        if (out->sqld > out->sqln) {
            out = allocate(outMemory, out->sqld);
            isc.dsql_describe(status, &handle, SQLDA_VERSION1, out);
            check(status);
        }
        in = allocate(inMemory, 8);
        isc.dsql_describe_bind(status, &handle, SQLDA_VERSION1, in);
        check(status);
        if (in->sqld > in->sqln) {
            in = allocate(inMemory, in->sqld);
            isc.dsql_describe_bind(status, &handle, SQLDA_VERSION1, in);
            check(status);
        }
        // Read before bind, whose setting of the nullable bit would make every column look
        // nullable.
        for (int i = 0; i < out->sqld; ++i)
            nullable.push_back(out->sqlvar[i].sqltype & 1);
        bind(out, outData, outNull);
        bind(in, inData, inNull);
    }

    ~Statement() {
        // Nothing to free without a handle, or once the client library is gone and its calls
        // cannot be made.
        if (!handle || !Client::isLoaded()) return;
        ISC_STATUS_ARRAY status;
        api().dsql_free_statement(status, &handle, DSQL_drop);
    }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The block is zeroed; sqln is the room given, and the engine fills in sqld, the count it
    // needs.
    static XSQLDA* allocate(std::unique_ptr<char[]>& memory, int columns) {
        memory = std::make_unique<char[]>(XSQLDA_LENGTH(columns));
        auto* da = reinterpret_cast<XSQLDA*>(memory.get());
        std::memset(da, 0, XSQLDA_LENGTH(columns));
        da->version = SQLDA_VERSION1;
        da->sqln = short(columns);
        return da;
    }

    static void bind(XSQLDA* da, std::vector<std::vector<char>>& data, std::vector<short>& nulls) {
        data.assign(da->sqld, {});
        nulls.assign(da->sqld, 0);
        for (int i = 0; i < da->sqld; ++i) {
            XSQLVAR& var = da->sqlvar[i];
            // VARYING columns get two extra bytes for their length prefix.
            const int extra = sqlType(var) == SQL_VARYING ? 2 : 0;
            data[i].assign(var.sqllen + extra, 0);
            var.sqldata = data[i].data();
            var.sqlind = &nulls[i];
            // The engine reads and writes the null indicator only for nullable types; forcing the
            // bit on every column lets bindValues and fetch rely on sqlind throughout.
            var.sqltype |= 1; // always pass through the null indicator
        }
    }

    // Closing the cursor keeps the prepared statement, so execute can run it again; the call's
    // status is not checked.
    void closeCursor() {
        if (!cursorOpen) return;
        ISC_STATUS_ARRAY status;
        api().dsql_free_statement(status, &handle, DSQL_close);
        cursorOpen = false;
    }
};

Query::Query(Transaction& transaction, QObject* parent)
    : QObject(parent), m_transaction(transaction) {
    // Committing closes the query first, which posts a staged row; the destructor takes the hook
    // off so the transaction never calls a destroyed query.
    m_hook = m_transaction.addBeforeCommit([this] { close(); });
}

Query::~Query() {
    m_transaction.removeBeforeCommit(m_hook);
    m_pending.reset();
    m_insert.reset();
    m_select.reset();
}

bool Query::isOpen() const {
    return m_select && m_select->cursorOpen;
}

bool Query::canFetch() const {
    // Answers false on a thread that does not own the connection, where fetch would throw.
    return isOpen() && !m_atEnd && m_transaction.connection().isOwnedByThisThread();
}

void Query::checkHome() const {
    m_transaction.connection().checkThread();
}

void Query::open() {
    if (isOpen()) return;
    checkHome();
    // The select is prepared only when none is held; close drops it, so the next open prepares
    // again.
    if (!m_select) {
        Handle* db = m_transaction.database();
        m_select = std::make_unique<Statement>(db, m_transaction.handle(), m_sql);
        m_width = size_t(m_select->out->sqld);
    }
    m_cells.clear();
    m_current = -1;
    execute();
}

void Query::execute() {
    XSQLDA* in = m_select->in;
    // The parameter count must match exactly; a statement without parameters is executed with no
    // input descriptor.
    if (size_t(in->sqld) != m_parameters.size())
        throw Error(QStringLiteral("The query has %1 parameters, %2 given")
                        .arg(in->sqld)
                        .arg(m_parameters.size()));
    bindValues(in, m_parameters);
    ISC_STATUS_ARRAY status;
    api().dsql_execute(status, m_transaction.handle(), &m_select->handle, SQLDA_VERSION1,
                       in->sqld ? in : nullptr);
    check(status);
    m_select->cursorOpen = true;
    m_atEnd = false;
}

void Query::close() {
    // A staged row is posted before anything closes; if that post throws, the query stays open.
    if (isInserting()) post();
    if (!m_select) return;
    checkHome();
    m_select->closeCursor();
    // Prepared statements belong to the transaction's attachment, not to the transaction; still,
    // a closed query drops them so that a new transaction prepares afresh.
    m_insert.reset();
    m_select.reset();
    m_cells.clear();
    m_current = -1;
    m_atEnd = true;
}

int Query::columnCount() const {
    return m_select ? m_select->out->sqld : 0;
}

QString Query::columnName(int column) const {
    // column must be within columnCount of an open query, as it is not checked; the name is the
    // alias the select gives the column.
    const XSQLVAR& var = m_select->out->sqlvar[column];
    return QString::fromUtf8(var.aliasname, var.aliasname_length);
}

int Query::columnIndex(const QString& name) const {
    // The first column whose name matches without regard to case wins; -1 when none does.
    for (int i = 0; i < columnCount(); ++i)
        if (columnName(i).compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

bool Query::isBlob(int column) const {
    return sqlType(m_select->out->sqlvar[column]) == SQL_BLOB;
}

// A row lands in the output buffers, which the next call overwrites, so callers read them before
// fetching again.
bool Query::fetchRow() {
    ISC_STATUS_ARRAY status;
    const ISC_STATUS rc =
        api().dsql_fetch(status, &m_select->handle, SQLDA_VERSION1, m_select->out);
    if (rc == kFetchOk) return true;
    // At the end, or failed: a cursor that failed once yields nothing more; say so rather
    // than fail forever.
    m_atEnd = true;
    if (rc != kFetchEnd) check(status);
    return false;
}

int Query::fetch(int count) {
    if (!isOpen() || m_atEnd) return 0;
    checkHome();
    m_transaction.connection().checkThread();
    XSQLDA* out = m_select->out;
    int fetched = 0;
    // Each fetched row appends exactly m_width cells, which keeps value's row-major indexing
    // right.
    while (fetched < count && fetchRow()) {
        for (int i = 0; i < out->sqld; ++i) {
            QVariant& cell = m_cells.emplace_back();
            const XSQLVAR& var = out->sqlvar[i];
            // A null column keeps the invalid QVariant just emplaced.
            if (*var.sqlind < 0) continue;
            const char* data = var.sqldata;
            switch (sqlType(var)) {
            case SQL_VARYING: {
                short length;
                std::memcpy(&length, data, sizeof length);
                cell = QString::fromUtf8(data + 2, length);
                break;
            }
            case SQL_TEXT: {
                // CHAR values come back padded with blanks to sqllen; the padding is stripped.
                QByteArray text(data, var.sqllen);
                while (text.endsWith(' '))
                    text.chop(1);
                cell = QString::fromUtf8(text);
                break;
            }
            case SQL_SHORT:
                cell = int(*reinterpret_cast<const ISC_SHORT*>(data));
                break;
            case SQL_LONG:
                cell = int(*reinterpret_cast<const ISC_LONG*>(data));
                break;
            case SQL_INT64:
                cell = qlonglong(*reinterpret_cast<const ISC_INT64*>(data));
                break;
            case SQL_DOUBLE:
                cell = *reinterpret_cast<const double*>(data);
                break;
            case SQL_FLOAT:
                cell = double(*reinterpret_cast<const float*>(data));
                break;
            case SQL_BLOB:
                // A BLOB cell holds only its id; its bytes are read separately.
                cell = QVariant::fromValue(fromQuad(*reinterpret_cast<const ISC_QUAD*>(data)));
                break;
            default:
                break; // types this program never selects stay null
            }
        }
        ++fetched;
    }
    // The first fetch that brings rows makes row 0 current.
    if (m_current < 0 && rowCount() > 0) m_current = 0;
    return fetched;
}

void Query::fetchAll() {
    while (!m_atEnd && isOpen())
        fetch(1024);
}

QVariant Query::value(int row, int column) const {
    // Cells are row-major: with 5 columns, row 2 column 1 is cell 11. Out-of-range positions give
    // a null value.
    if (row < 0 || row >= rowCount() || column < 0 || size_t(column) >= m_width) return {};
    return m_cells[size_t(row) * m_width + column];
}

std::optional<BlobId> Query::blobId(int row, int column) const {
    const QVariant cell = value(row, column);
    // Null cells and cells of other columns give nullopt.
    if (!cell.canConvert<BlobId>()) return std::nullopt;
    return cell.value<BlobId>();
}

void Query::setCurrentRow(int row) {
    // Rows that are not fetched are ignored and the current row stays.
    if (row >= 0 && row < rowCount()) m_current = row;
}

// A row already staged is posted first; the query is opened to learn its columns, and the new row
// starts with every value null.
void Query::insert() {
    m_transaction.connection().checkThread();
    if (isInserting()) post();
    open();
    if (!m_select || columnCount() == 0) throw Error(QStringLiteral("Cannot Insert a new Row"));
    m_pending.emplace(columnCount());
}

void Query::setValue(int column, const QVariant& value) {
    m_transaction.connection().checkThread();
    if (!m_pending || column < 0 || column >= columnCount())
        throw Error(QStringLiteral("Cannot set a column that does not exist"));
    const XSQLVAR& var = m_select->out->sqlvar[column];
    const int type = sqlType(var);
    // Text is cut to the column's bytes and characters here, so binding it later does not fail on
    // its length.
    if (!value.isNull() && (type == SQL_VARYING || type == SQL_TEXT)) {
        (*m_pending)[column] = fitColumn(var, value.toString());
        return;
    }
    (*m_pending)[column] = value;
}

QVariant Query::pendingValue(int column) const {
    if (!m_pending || column < 0 || column >= int(m_pending->size())) return {};
    return (*m_pending)[column];
}

// The table is that of the first output column, and the column names are the underlying ones, not
// aliases. Example: columns A and B of T give INSERT INTO "T" ("A", "B") VALUES (?, ?).
QString Query::prepareInsert() {
    const XSQLDA* out = m_select->out;
    QString table = QString::fromUtf8(out->sqlvar[0].relname, out->sqlvar[0].relname_length);
    QStringList columns, marks;
    for (int i = 0; i < out->sqld; ++i) {
        const XSQLVAR& var = out->sqlvar[i];
        QString name = QString::fromUtf8(var.sqlname, var.sqlname_length);
        columns << QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) +
                       QLatin1Char('"');
        marks << QStringLiteral("?");
    }
    table.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
        .arg(table, columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
}

void Query::post() {
    if (!m_pending) return;
    m_transaction.connection().checkThread();
    const XSQLDA* out = m_select->out;
    // Refused before any server work, as the server would refuse it anyway.
    for (int i = 0; i < out->sqld; ++i)
        if (!m_select->nullable[i] && (*m_pending)[i].isNull())
            throw Error(QStringLiteral("%1 is a required field").arg(columnName(i)));
    // The plain insert is reused unless the statement held is the RETURNING form; m_insert holds
    // one form at a time, so alternating post and postReturning prepares again each time.
    if (!m_insert || m_insertReturns) {
        m_insertReturns = false;
        m_insert = std::make_unique<Statement>(m_transaction.database(), m_transaction.handle(),
                                               prepareInsert());
    }
    XSQLDA* in = m_insert->in;
    bindValues(in, *m_pending);
    ISC_STATUS_ARRAY status;
    api().dsql_execute(status, m_transaction.handle(), &m_insert->handle, SQLDA_VERSION1, in);
    check(status);
    m_transaction.markChanged();
    // The row is dropped only after the insert succeeds, so a failed post leaves it staged.
    m_pending.reset();
}

qint64 Query::postReturning(int keyColumn) {
    if (!m_pending) throw Error(QStringLiteral("No row to post"));
    m_transaction.connection().checkThread();
    const XSQLDA* out = m_select->out;
    if (keyColumn < 0 || keyColumn >= out->sqld)
        throw Error(QStringLiteral("Cannot return a column that does not exist"));
    for (int i = 0; i < out->sqld; ++i)
        if (!m_select->nullable[i] && (*m_pending)[i].isNull())
            throw Error(QStringLiteral("%1 is a required field").arg(columnName(i)));
    // The statement adds RETURNING of the key column, whose value arrives in the first output
    // column of m_insert.
    if (!m_insert || !m_insertReturns) {
        const XSQLVAR& key = out->sqlvar[keyColumn];
        m_insert = std::make_unique<Statement>(m_transaction.database(), m_transaction.handle(),
                                               prepareInsert() + QStringLiteral(" RETURNING ") +
                                                   quotedName(key.sqlname, key.sqlname_length));
        m_insertReturns = true;
    }
    bindValues(m_insert->in, *m_pending);
    ISC_STATUS_ARRAY status;
    api().dsql_execute2(status, m_transaction.handle(), &m_insert->handle, SQLDA_VERSION1,
                        m_insert->in, m_insert->out);
    check(status);
    m_transaction.markChanged();
    m_pending.reset();
    const XSQLVAR& got = m_insert->out->sqlvar[0];
    if (*got.sqlind < 0) throw Error(QStringLiteral("The database returned no key"));
    // Only whole-number keys are returned; other types throw after the row is already inserted.
    switch (sqlType(got)) {
    case SQL_SHORT:
        return *reinterpret_cast<const ISC_SHORT*>(got.sqldata);
    case SQL_LONG:
        return *reinterpret_cast<const ISC_LONG*>(got.sqldata);
    case SQL_INT64:
        return *reinterpret_cast<const ISC_INT64*>(got.sqldata);
    default:
        throw Error(QStringLiteral("The key is no whole number"));
    }
}

Command::Command(Transaction& transaction, QString sql)
    : m_transaction(transaction), m_sql(std::move(sql)) {}

Command::~Command() = default;

// The statement is prepared on first run and kept for later runs; the result is changedRows, the
// count of rows inserted, updated or deleted.
qint64 Command::run(const std::vector<QVariant>& values) {
    m_transaction.connection().checkThread();
    if (!m_statement)
        m_statement = std::make_unique<Query::Statement>(m_transaction.database(),
                                                         m_transaction.handle(), m_sql);
    XSQLDA* in = m_statement->in;
    if (size_t(in->sqld) != values.size())
        throw Error(QStringLiteral("The statement has %1 parameters, %2 given")
                        .arg(in->sqld)
                        .arg(values.size()));
    bindValues(in, values);
    ISC_STATUS_ARRAY status;
    api().dsql_execute(status, m_transaction.handle(), &m_statement->handle, SQLDA_VERSION1,
                       in->sqld ? in : nullptr);
    check(status);
    m_transaction.markChanged();
    return changedRows(m_statement->handle);
}

void Query::deleteIds(const std::vector<qint64>& ids, int keyColumn, qint64* failedId) {
    m_transaction.connection().checkThread();
    if (!m_select || keyColumn < 0 || keyColumn >= columnCount())
        throw Error(QStringLiteral("Cannot delete from this query"));
    const XSQLVAR& key = m_select->out->sqlvar[keyColumn];
    // The table and key column come from the select's description of the key column.
    Statement statement(m_transaction.database(), m_transaction.handle(),
                        QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                            .arg(quotedName(key.relname, key.relname_length),
                                 quotedName(key.sqlname, key.sqlname_length)));
    // All or nothing: a conflict on one row undoes the rows deleted before it.
    m_transaction.executeImmediate(QStringLiteral("SAVEPOINT DELETE_ROWS"));
    for (qint64 id : ids) {
        bindValues(statement.in, {QVariant(id)});
        ISC_STATUS_ARRAY status;
        api().dsql_execute(status, m_transaction.handle(), &statement.handle, SQLDA_VERSION1,
                           statement.in);
        // An error vector starts with 1 and a non-zero code; it is checked by hand here, and not
        // through check, so the savepoint can be undone before the error is thrown.
        if (status[0] == 1 && status[1] != 0) {
            Error error = statusError(status);
            // failedId gets the id whose delete failed; an id that matches no row deletes nothing
            // and does not fail.
            if (failedId) *failedId = id;
            try {
                m_transaction.executeImmediate(QStringLiteral("ROLLBACK TO SAVEPOINT DELETE_ROWS"));
                m_transaction.executeImmediate(QStringLiteral("RELEASE SAVEPOINT DELETE_ROWS"));
            } catch (const Error&) {
                // The first failure says what went wrong; a lost connection fails both.
            }
            throw error;
        }
    }
    // With no ids, only the savepoint is made and released.
    m_transaction.executeImmediate(QStringLiteral("RELEASE SAVEPOINT DELETE_ROWS"));
    m_transaction.markChanged();
}

QString Query::renameId(qint64 id, int keyColumn, int textColumn, const QString& text) {
    m_transaction.connection().checkThread();
    if (!m_select || keyColumn < 0 || keyColumn >= columnCount() || textColumn < 0 ||
        textColumn >= columnCount())
        throw Error(QStringLiteral("Cannot change a row of this query"));
    const XSQLVAR& key = m_select->out->sqlvar[keyColumn];
    const XSQLVAR& target = m_select->out->sqlvar[textColumn];
    // Only text columns can be renamed; the text is cut to the column and that cut text is
    // returned, the value the row now holds.
    if (sqlType(target) != SQL_VARYING && sqlType(target) != SQL_TEXT)
        throw Error(QStringLiteral("%1 does not hold text").arg(columnName(textColumn)));
    const QString fitted = fitColumn(target, text);
    Statement statement(m_transaction.database(), m_transaction.handle(),
                        QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?")
                            .arg(quotedName(key.relname, key.relname_length),
                                 quotedName(target.sqlname, target.sqlname_length),
                                 quotedName(key.sqlname, key.sqlname_length)));
    bindValues(statement.in, {QVariant(fitted), QVariant(id)});
    ISC_STATUS_ARRAY status;
    api().dsql_execute(status, m_transaction.handle(), &statement.handle, SQLDA_VERSION1,
                       statement.in);
    check(status);
    // The engine reports no error for an update that found no row: ask how many it changed.
    const qint64 updated = changedRows(statement.handle);
    if (updated == 0) throw Error(Error::Kind::NoSuchRow, QString::number(id));
    m_transaction.markChanged();
    return fitted;
}

// Runs the select again with the current parameters; rows fetched before are dropped and none are
// fetched here.
void Query::rerun() {
    checkHome();
    if (!isOpen()) {
        open();
        return;
    }
    m_select->closeCursor();
    m_cells.clear();
    m_current = -1;
    execute();
}

// Reads rows straight from the output buffers into into, without making cells, so value and
// rowCount do not see these rows and the current row is untouched. Columns are found by name and
// their types checked once before the loop.
int Query::fetchTitles(int count, TitleRows& into) {
    if (!isOpen() || m_atEnd) return 0;
    checkHome();
    const int idColumn = columnIndex(QLatin1String(storedfile::id));
    const int titleColumn = columnIndex(QLatin1String(storedfile::title));
    const int fileColumn = columnIndex(QLatin1String(storedfile::file));
    if (idColumn < 0 || titleColumn < 0)
        throw Error(QStringLiteral("The stored files' columns are missing"));
    XSQLDA* out = m_select->out;
    const XSQLVAR& idVar = out->sqlvar[idColumn];
    const XSQLVAR& titleVar = out->sqlvar[titleColumn];
    if (sqlType(idVar) != SQL_LONG || sqlType(titleVar) != SQL_VARYING ||
        (fileColumn >= 0 && sqlType(out->sqlvar[fileColumn]) != SQL_BLOB))
        throw Error(QStringLiteral("The stored files' columns have unexpected types"));
    // The info table's columns the list shows, where the statement has them.
    const int sizeColumn = columnIndex(QLatin1String(info::size));
    const int lengthColumn = columnIndex(QLatin1String(info::lengthMs));
    const int storedColumn = columnIndex(QLatin1String(info::storedAt));
    const int textColumns[] = {columnIndex(QLatin1String(info::format)),
                               columnIndex(QLatin1String(info::artist)),
                               columnIndex(QLatin1String(info::album))};
    const bool extras = sizeColumn >= 0 || lengthColumn >= 0 || storedColumn >= 0 ||
                        textColumns[0] >= 0 || textColumns[1] >= 0 || textColumns[2] >= 0;
    const auto typed = [out](int column, int type) {
        return column < 0 || sqlType(out->sqlvar[column]) == type;
    };
    if (!typed(sizeColumn, SQL_INT64) || !typed(lengthColumn, SQL_LONG) ||
        !typed(storedColumn, SQL_TIMESTAMP) || !typed(textColumns[0], SQL_VARYING) ||
        !typed(textColumns[1], SQL_VARYING) || !typed(textColumns[2], SQL_VARYING))
        throw Error(QStringLiteral("The stored files' columns have unexpected types"));
    const auto present = [out](int column) {
        return column >= 0 && *out->sqlvar[column].sqlind >= 0;
    };
    int fetched = 0;
    while (fetched < count && fetchRow()) {
        ISC_LONG id = 0;
        // A null id is given as 0 and a null title as zero bytes.
        if (*idVar.sqlind >= 0) std::memcpy(&id, idVar.sqldata, sizeof id);
        short length = 0;
        if (*titleVar.sqlind >= 0) std::memcpy(&length, titleVar.sqldata, sizeof length);
        std::optional<BlobId> file;
        if (fileColumn >= 0 && *out->sqlvar[fileColumn].sqlind >= 0)
            file = fromQuad(*reinterpret_cast<const ISC_QUAD*>(out->sqlvar[fileColumn].sqldata));
        // The title goes as a pointer into the output buffer, which the next fetchRow overwrites.
        into.add(id, titleVar.sqldata + 2, length, file);
        if (extras) {
            // A missing or null size, length or stored time is given as -1, and a missing or null
            // text as empty.
            ISC_INT64 size = -1;
            if (present(sizeColumn)) std::memcpy(&size, out->sqlvar[sizeColumn].sqldata, 8);
            ISC_LONG lengthMs = -1;
            if (present(lengthColumn))
                std::memcpy(&lengthMs, out->sqlvar[lengthColumn].sqldata, sizeof lengthMs);
            qint64 storedAt = -1;
            if (present(storedColumn)) {
                ISC_TIMESTAMP at;
                std::memcpy(&at, out->sqlvar[storedColumn].sqldata, sizeof at);
                // Days from 17 November 1858, and tenths of milliseconds.
                storedAt = (qint64(at.timestamp_date) - 40587) * 86400000 + at.timestamp_time / 10;
            }
            const char* texts[3] = {"", "", ""};
            short lengths[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                if (!present(textColumns[k])) continue;
                const char* data = out->sqlvar[textColumns[k]].sqldata;
                std::memcpy(&lengths[k], data, sizeof lengths[k]);
                texts[k] = data + 2;
            }
            into.setExtra(size, lengthMs, storedAt, texts[0], lengths[0], texts[1], lengths[1],
                          texts[2], lengths[2]);
        }
        ++fetched;
    }
    return fetched;
}

void Query::refresh() {
    checkHome();
    if (!isOpen()) {
        open();
        return;
    }
    // The current row is kept by index, not by content: rows are fetched in batches until that
    // index is loaded or the cursor ends, then clamped. Example: current row 300 with only 120
    // rows now gives row 119.
    const int keep = m_current;
    m_select->closeCursor();
    m_cells.clear();
    m_current = -1;
    execute();
    // At least the first row, so that a query that had none gets a current row.
    while (!m_atEnd && rowCount() <= std::max(keep, 0))
        fetch(256);
    if (rowCount() > 0) m_current = std::min(keep, rowCount() - 1);
    if (m_current < 0 && rowCount() > 0) m_current = 0;
}

} // namespace db
