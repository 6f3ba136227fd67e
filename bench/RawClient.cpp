/*
 * Measures the plain client path: each public call attaches a Session (one attachment plus one
 * transaction of the program's kind), does its work with bare ISC calls and returns a Timing. A
 * store creates a stream BLOB for each file, fills it from kSegment-sized reads, then inserts a
 * row that points at it and commits. readBack then starts a fresh transaction to read the stored
 * length, page size, forced writes and BLOB type outside the clock. Saves and exports copy
 * segments into files, through an mkstemp temporary that is fdatasynced and renamed when synced.
 * Any failing status becomes db::Error through ok.
 */
#include "RawClient.h"

#include "BenchUtil.h"

#include "db/Isc_p.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench::raw {

namespace {

// The largest unsigned short, the type that put_segment and get_segment take for lengths, so one
// read's byte count always fits one call.
constexpr unsigned short kSegment = 65535; // the program's segment size
// A stream BLOB, as the program writes: the engine packs the bytes without segment lengths.
const char kStreamBpb[] = {isc_bpb_version1, isc_bpb_type, 1, isc_bpb_type_stream};

// A status vector counts as failed only in the form {1, nonzero code, ...}; the text comes from
// db::statusError.
void ok(const ISC_STATUS* status, const char* what) {
    if (status[0] == 1 && status[1] != 0)
        throw db::Error(QStringLiteral("raw %1: ").arg(QLatin1String(what)) +
                        QString::fromUtf8(db::statusError(status).what()));
}

// The database handle, TPB length and TPB triple that start_multiple reads for each database;
// start passes exactly one.
struct TransactionBlock {
    isc_db_handle* database;
    long tpbLength;
    const char* tpb;
};

// The program's transaction kind (db/Transaction.cpp), so that both pay the same.
const char kTpb[] = {isc_tpb_version3, isc_tpb_concurrency,  isc_tpb_write,
                     isc_tpb_nowait,   isc_tpb_ignore_limbo, isc_tpb_no_auto_undo};

// Owns one attachment and at most one open transaction; the constructor attaches and starts it, so
// callers work inside a transaction straight away.
struct Session {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;

    explicit Session(const Login& login) {
        const db::Api& isc = db::api();
        // The DPB is the version byte, then tag, one-byte length and value for the user name and
        // then the password.
        QByteArray dpb(1, char(isc_dpb_version1));
        for (auto [tag, value] : {std::pair{char(isc_dpb_user_name), login.user.toUtf8()},
                                  std::pair{char(isc_dpb_password), login.password.toUtf8()}}) {
            dpb.append(tag);
            dpb.append(char(value.size()));
            dpb.append(value);
        }
        const QByteArray name = login.database.toUtf8();
        ISC_STATUS_ARRAY status;
        isc.attach_database(status, short(name.size()), name.constData(), &db, short(dpb.size()),
                            dpb.constData());
        ok(status, "attach");
        start();
    }
    // Rolls back whatever transaction is still open and detaches; failures here go unchecked
    // because the status is never read.
    ~Session() {
        ISC_STATUS_ARRAY status;
        if (tr) db::api().rollback_transaction(status, &tr);
        if (db) db::api().detach_database(status, &db);
    }
    // One integer item of isc_database_info.
    int info(char item) {
        // One requested item; the reply holds the item, its length and its value, which
        // db::infoValue picks out of the 32-byte buffer.
        const char items[] = {item, isc_info_end};
        char buffer[32];
        ISC_STATUS_ARRAY status;
        db::api().database_info(status, &db, sizeof items, items, sizeof buffer, buffer);
        ok(status, "database_info");
        return int(db::infoValue(buffer, item));
    }
    void start() {
        TransactionBlock block{&db, long(sizeof kTpb), kTpb};
        ISC_STATUS_ARRAY status;
        db::api().start_multiple(status, &tr, 1, &block);
        ok(status, "start");
    }
    void commit() {
        ISC_STATUS_ARRAY status;
        db::api().commit_transaction(status, &tr);
        ok(status, "commit");
    }
};

// Zero-filled storage of XSQLDA_LENGTH(n) bytes, so the descriptor and its n XSQLVARs live in one
// block, freed with this object.
struct SqlArea {
    std::unique_ptr<char[]> bytes;
    XSQLDA* da;
    explicit SqlArea(short n) : bytes(new char[XSQLDA_LENGTH(n)]()) {
        da = reinterpret_cast<XSQLDA*>(bytes.get());
        da->version = SQLDA_VERSION1;
        da->sqln = n;
        // sqld is set to n up front, so an input descriptor counts all its variables without a
        // describe.
        da->sqld = n;
    }
};

// Allocates and prepares in one step; a non-null out lets prepare fill the output descriptor's
// types and lengths, which exportAll reads back.
struct Statement {
    isc_stmt_handle handle = 0;
    Statement(Session& s, const char* sql, XSQLDA* out) {
        const db::Api& isc = db::api();
        ISC_STATUS_ARRAY status;
        isc.dsql_allocate_statement(status, &s.db, &handle);
        ok(status, "allocate");
        isc.dsql_prepare(status, &s.tr, &handle, 0, sql, SQL_DIALECT_V6, out);
        ok(status, "prepare");
    }
    ~Statement() {
        ISC_STATUS_ARRAY status;
        if (handle) db::api().dsql_free_statement(status, &handle, DSQL_drop);
    }
};

// One BIGINT or BLOB id from a one-row SELECT.
template <typename T> T selectOne(Session& s, const QByteArray& sql, short type) {
    SqlArea out(1);
    T value{};
    short null = 0;
    Statement st(s, sql.constData(), out.da);
    // Adding one makes the column nullable, so the engine fills sqlind and a null value can be
    // caught below.
    out.da->sqlvar[0].sqltype = short(type + 1);
    out.da->sqlvar[0].sqllen = sizeof(T);
    out.da->sqlvar[0].sqlscale = 0;
    out.da->sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
    out.da->sqlvar[0].sqlind = &null;
    ISC_STATUS_ARRAY status;
    db::api().dsql_execute(status, &s.tr, &st.handle, SQLDA_VERSION1, nullptr);
    ok(status, "execute");
    // Fetch gives 0 for a row; 100 at the end of data, any other code, or a null value all throw,
    // so the caller always gets a value.
    if (db::api().dsql_fetch(status, &st.handle, SQLDA_VERSION1, out.da) != 0 || null)
        throw db::Error(QStringLiteral("raw: no value from ") + QString::fromUtf8(sql));
    return value;
}

} // namespace

namespace {

// The process's user and system time so far.
double cpuSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return cpuMs(use) / 1e3;
}

// A file opened, closed when this goes.
struct Source {
    QString path;
    int fd;
    explicit Source(const QString& file)
        : path(file), fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) throw db::Error(QStringLiteral("raw: cannot open ") + file);
    }
    ~Source() { ::close(fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
};

// The files as new rows in s's transaction, one after another on the one handle, then the
// commit; the seconds this took, each file's open included, as the program opens its files
// inside its clock.
std::pair<double, double> storeTimed(Session& s, const QStringList& files) {
    const db::Api& isc = db::api();
    // One buffer of kSegment bytes, reused for every read of every file.
    const auto buffer = std::make_unique<char[]>(kSegment);

    // Both clocks start before the first open, so they cover opens, BLOB writes, inserts and the
    // commit.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (const QString& file : files) {
        const auto source = std::make_unique<Source>(file);
        const QByteArray title = QFileInfo(source->path).fileName().toUtf8();
        ISC_STATUS_ARRAY status;
        isc_blob_handle blob = 0;
        ISC_QUAD id{};
        // The BLOB is created and filled before its row exists; its id is then bound into the
        // INSERT, which is how a row gets a BLOB here.
        isc.create_blob2(status, &s.db, &s.tr, &blob, &id, short(sizeof kStreamBpb), kStreamBpb);
        ok(status, "create_blob2");
        for (;;) {
            // Each read asks for at most kSegment bytes, so got fits the cast below; a short read
            // just makes a shorter segment. With full reads, a 150000-byte file goes as 65535,
            // 65535 and 18930.
            const ssize_t got = ::read(source->fd, buffer.get(), kSegment);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw db::Error(QStringLiteral("raw: cannot read ") + source->path);
            if (got == 0) break;
            isc.put_segment(status, &blob, static_cast<unsigned short>(got), buffer.get());
            ok(status, "put_segment");
        }
        isc.close_blob(status, &blob);
        ok(status, "close_blob");

        // The three variables keep the null sqlind of the zero-filled area, so none is sent as
        // null.
        SqlArea in(3);
        ISC_LONG rowId = 1;
        XSQLVAR* v = in.da->sqlvar;
        v[0].sqltype = SQL_LONG;
        v[0].sqllen = sizeof rowId;
        v[0].sqldata = reinterpret_cast<char*>(&rowId);
        v[1].sqltype = SQL_TEXT;
        v[1].sqllen = short(title.size());
        v[1].sqldata = const_cast<char*>(title.constData());
        v[2].sqltype = SQL_BLOB;
        v[2].sqllen = sizeof id;
        v[2].sqldata = reinterpret_cast<char*>(&id);
        // Prepared afresh for each file with no output descriptor, and dropped at the end of each
        // pass.
        Statement insert(s, "INSERT INTO TEST (ID, MP3TITLE, MP3FILE) VALUES (?, ?, ?)", nullptr);
        isc.dsql_execute(status, &s.tr, &insert.handle, SQLDA_VERSION1, in.da);
        ok(status, "insert");
    }
    // The one commit after the loop makes all the files a single transaction; it also ends tr, so
    // readBack has to start another.
    s.commit();
    return {clock.nsecsElapsed() / 1e9, cpuSeconds() - cpuBefore};
}

// Whether a stored row's BLOB is a stream one, as the engine reports it.
bool storedAsStream(Session& s) {
    const db::Api& isc = db::api();
    // The BLOB of one row only is checked, opened in the transaction readBack started.
    ISC_QUAD quad = selectOne<ISC_QUAD>(s, "SELECT FIRST 1 MP3FILE FROM TEST", SQL_BLOB);
    ISC_STATUS_ARRAY status;
    isc_blob_handle blob = 0;
    isc.open_blob2(status, &s.db, &s.tr, &blob, &quad, 0, nullptr);
    ok(status, "open_blob2");
    const char items[] = {isc_info_blob_type};
    char buffer[16];
    isc.blob_info(status, &blob, sizeof items, items, sizeof buffer, buffer);
    ok(status, "blob_info");
    // blob_info's reply has the same item, length and value layout, so db::infoValue reads it too.
    const bool stream = db::infoValue(buffer, isc_info_blob_type) == isc_bpb_type_stream;
    isc.close_blob(status, &blob);
    return stream;
}

// The stored length read back: the largest row's, or all rows' together.
Timing readBack(Session& s, std::pair<double, double> timed, const char* aggregate) {
    // A new transaction after the commit keeps these queries off the clock; the Session destructor
    // rolls it back.
    s.start();
    // MAX for store and SUM for storeAll: rows of 3 MB and 5 MB give 5 MB and 8 MB.
    const auto length = selectOne<ISC_INT64>(
        s, QByteArray("SELECT ") + aggregate + "(OCTET_LENGTH(MP3FILE)) FROM TEST", SQL_INT64);
    // In Timing's field order: seconds, bytes, pageSize, forcedWrites, stream, cpu.
    return {
        timed.first,       length,      s.info(isc_info_page_size), s.info(isc_info_forced_writes),
        storedAsStream(s), timed.second};
}

} // namespace

Timing store(const Login& login, const QString& file) {
    Session s(login);
    return readBack(s, storeTimed(s, {file}), "MAX");
}

Timing storeAll(const Login& login, const QStringList& files) {
    Session s(login);
    return readBack(s, storeTimed(s, files), "SUM");
}

Timing save(const Login& login, int id, const QString& output) {
    const db::Api& isc = db::api();
    Session s(login);
    // The ID goes into the SQL text as a number; selectOne throws when the row is missing or its
    // BLOB is null.
    ISC_QUAD quad = selectOne<ISC_QUAD>(
        s, "SELECT MP3FILE FROM TEST WHERE ID = " + QByteArray::number(id), SQL_BLOB);
    const auto buffer = std::make_unique<char[]>(kSegment);
    // mkstemp replaces the six X's in place, so it needs this writable buffer, reached through
    // data().
    QByteArray temporary = QFile::encodeName(output) + ".XXXXXX";

    QElapsedTimer clock;
    clock.start();
    ISC_STATUS_ARRAY status;
    isc_blob_handle blob = 0;
    isc.open_blob2(status, &s.db, &s.tr, &blob, &quad, 0, nullptr);
    ok(status, "open_blob2");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw db::Error(QStringLiteral("raw: cannot create ") + output);
    qint64 total = 0;
    for (;;) {
        unsigned short got = 0;
        // isc_segment means the segment did not fit and came only in part; its bytes are still
        // written, and the rest comes on the next call. isc_segstr_eof ends the loop, and any
        // other nonzero code throws.
        const ISC_STATUS rc = isc.get_segment(status, &blob, &got, kSegment, buffer.get());
        if (rc == isc_segstr_eof) break;
        if (rc != 0 && rc != isc_segment) ok(status, "get_segment");
        // Repeats until a partial write has been finished; done never passes got, so the unsigned
        // short sum stays in range.
        for (unsigned short done = 0; done < got;) {
            const ssize_t n = ::write(fd, buffer.get() + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw db::Error(QStringLiteral("raw: cannot write ") + output);
            done = static_cast<unsigned short>(done + n);
        }
        total += got;
    }
    isc.close_blob(status, &blob);
    ok(status, "close_blob");
    // What QSaveFile::commit does on Linux: fdatasync, close, rename over the target.
    if (::fdatasync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(temporary.constData(), QFile::encodeName(output).constData()) != 0)
        throw db::Error(QStringLiteral("raw: cannot finish ") + output);
    return {clock.nsecsElapsed() / 1e9, total};
}

Timing exportAll(const Login& login, const QString& folder, bool synced) {
    const db::Api& isc = db::api();
    Session s(login);
    // The rows first, as the program's list holds them before its export starts.
    struct Row {
        QByteArray path;
        ISC_QUAD blob{};
        bool null = false;
    };
    std::vector<Row> rows;
    {
        SqlArea out(2);
        Statement st(s, "SELECT MP3TITLE, MP3FILE FROM TEST ORDER BY ID", out.da);
        XSQLVAR* v = out.da->sqlvar;
        // After prepare, sqllen is the title's declared byte size; a VARYING value arrives as a
        // two-byte length and then the bytes, hence the extra short.
        std::vector<char> title(size_t(v[0].sqllen) + sizeof(short));
        ISC_QUAD quad{};
        short nulls[2] = {0, 0};
        // Both columns are made nullable, and the title is asked for as VARYING so that the length
        // prefix read below is always present.
        v[0].sqltype = SQL_VARYING + 1;
        v[0].sqldata = title.data();
        v[0].sqlind = &nulls[0];
        v[1].sqltype = SQL_BLOB + 1;
        v[1].sqllen = sizeof quad;
        v[1].sqldata = reinterpret_cast<char*>(&quad);
        v[1].sqlind = &nulls[1];
        ISC_STATUS_ARRAY status;
        isc.dsql_execute(status, &s.tr, &st.handle, SQLDA_VERSION1, nullptr);
        ok(status, "execute");
        const QByteArray base = QFile::encodeName(folder) + '/';
        // 100 is fetch's end-of-data code; any other nonzero code goes through ok.
        for (ISC_STATUS rc;
             (rc = isc.dsql_fetch(status, &st.handle, SQLDA_VERSION1, out.da)) != 100;) {
            if (rc != 0) ok(status, "fetch");
            short length = 0;
            std::memcpy(&length, title.data(), sizeof length);
            // Each path is folder plus '/' plus the title's bytes; a null BLOB is kept as a row
            // with null set.
            rows.push_back({base + QByteArray(title.data() + sizeof length, nulls[0] ? 0 : length),
                            quad, nulls[1] != 0});
        }
    }
    const auto buffer = std::make_unique<char[]>(kSegment);
    const auto writeAll = [&](int fd, const char* from, unsigned short count,
                              const QByteArray& path) {
        for (unsigned short done = 0; done < count;) {
            const ssize_t n = ::write(fd, from + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw db::Error(QStringLiteral("raw: cannot write ") + QFile::decodeName(path));
            done = static_cast<unsigned short>(done + n);
        }
    };

    // The clock starts after the listing, so only BLOB reads and file writes are timed.
    QElapsedTimer clock;
    clock.start();
    qint64 total = 0;
    for (Row& row : rows) {
        ISC_STATUS_ARRAY status;
        isc_blob_handle blob = 0;
        if (!row.null) {
            isc.open_blob2(status, &s.db, &s.tr, &blob, &row.blob, 0, nullptr);
            ok(status, "open_blob2");
        }
        QByteArray temporary = row.path + ".XXXXXX";
        // Synced: a temporary beside the target, renamed at the end. Otherwise the target itself
        // is opened, truncated, with mode 0644 less the umask.
        const int fd =
            synced ? ::mkstemp(temporary.data())
                   : ::open(row.path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            throw db::Error(QStringLiteral("raw: cannot create ") + QFile::decodeName(row.path));
        // A null BLOB skips the read loop, so its file is made empty.
        for (bool more = !row.null; more;) {
            unsigned short got = 0;
            const ISC_STATUS rc = isc.get_segment(status, &blob, &got, kSegment, buffer.get());
            if (rc == isc_segstr_eof) break;
            if (rc != 0 && rc != isc_segment) ok(status, "get_segment");
            writeAll(fd, buffer.get(), got, row.path);
            total += got;
        }
        if (!row.null) {
            isc.close_blob(status, &blob);
            ok(status, "close_blob");
        }
        // Synced: fdatasync, close and rename, stopping at the first failure through ||; unsynced:
        // only the close. Either failure throws with the row's path.
        if (synced ? ::fdatasync(fd) != 0 || ::close(fd) != 0 ||
                         ::rename(temporary.constData(), row.path.constData()) != 0
                   : ::close(fd) != 0)
            throw db::Error(QStringLiteral("raw: cannot finish ") + QFile::decodeName(row.path));
    }
    return {clock.nsecsElapsed() / 1e9, total};
}

} // namespace bench::raw
