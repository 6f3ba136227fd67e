// The largest BLOB the embedded engine stores and commits at page size 4096, found by bisection.
// Each attempt is a child process with a new database in a new folder: a bugcheck ("cannot find
// free space") leaves the engine unusable for the rest of its process. The bytes are zeros from
// memory, written as the window does: segments of 65,535 bytes, then post and commit. Forced
// writes are off in the attempt's database (measured so: it saves minutes and does not move the
// limit).

#include "BenchUtil.h"

#include "db/Blob.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Isc_p.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace row = db::storedfile;

namespace {

constexpr qint64 kKnownGood = 4'000'000'000;
constexpr qint64 kKnownBad = 4'195'088'384; // the size check's old bound, which failed
constexpr qint64 kPage = 4096;
constexpr qint64 kSegment = db::BlobWriter::maxSegment;
constexpr int kChildTimeoutMs = 40 * 60 * 1000;
constexpr qint64 kDiskNeeded = 5'000'000'000;

// The message lines of a db::Error, without its code header, on one line.
QString messageOf(const QString& text) {
    QString message = text;
    const QString marker = QStringLiteral("ISC ERROR MESSAGE:\r\n");
    const qsizetype at = message.indexOf(marker);
    if (at >= 0) message = message.mid(at + marker.size());
    return message.replace(QLatin1String("\r\n"), QLatin1String(" | ")).simplified();
}

// Attaches once with forced writes off; the setting stays with the database.
void turnForcedWritesOff(const db::Connection& connection) {
    QByteArray dpb(1, char(isc_dpb_version1));
    for (const auto& [tag, name] : {std::pair{char(isc_dpb_user_name), "USER NAME"},
                                    std::pair{char(isc_dpb_password), "PASSWORD"}}) {
        const QByteArray value = connection.param(QLatin1String(name)).toUtf8();
        dpb.append(tag).append(char(value.size())).append(value);
    }
    dpb.append(char(isc_dpb_force_write)).append(char(1)).append(char(0));
    const QByteArray name = connection.databaseName().toUtf8();
    const db::Api& api = db::api();
    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    api.attach_database(status, short(name.size()), name.constData(), &handle, short(dpb.size()),
                        dpb.constData());
    db::check(status);
    api.detach_database(status, &handle);
    db::check(status);
}

// The child: stores size zero bytes in a new database in folder; prints "OK ..." or "FAILED ...".
int attempt(qint64 size, const QString& folder) {
    QDir::setCurrent(folder);
    db::Client::useUserLockFolder();
    if (!db::Client::load()) {
        std::printf("FAILED load cannot load %s\n", db::Client::defaultLibrary);
        return 2;
    }
    QString stage = QStringLiteral("create");
    qint64 written = 0;
    try {
        db::Connection connection;
        connection.setParams(db::Settings{}.connectionParams());
        db::Transaction transaction(connection);
        {
            db::Script script(connection, transaction);
            script.setText(db::Script::creationScript());
            script.execute();
            transaction.commit();
        }
        connection.disconnect();
        stage = QStringLiteral("async");
        turnForcedWritesOff(connection);

        stage = QStringLiteral("insert");
        db::Query query(transaction);
        query.setSql(QLatin1String(row::selectSql));
        query.open();
        query.insert();
        query.setValue(query.columnIndex(QLatin1String(row::id)), 1);
        query.setValue(query.columnIndex(QLatin1String(row::title)),
                       QStringLiteral("zeros-%1.bin").arg(size));
        stage = QStringLiteral("write");
        std::optional<db::BlobId> id;
        {
            const std::vector<char> zeros(kSegment, 0);
            // Segmented: the layout BlobWriter::maxLength describes; a stream BLOB, without the
            // segments' lengths, holds a little more.
            db::BlobWriter blob(transaction, db::BlobWriter::Type::Segmented);
            while (written < size) {
                const qint64 n = std::min(kSegment, size - written);
                blob.write(zeros.data(), n);
                written += n;
            }
            stage = QStringLiteral("close");
            id = blob.close();
        }
        stage = QStringLiteral("post");
        query.setValue(query.columnIndex(QLatin1String(row::file)), QVariant::fromValue(*id));
        query.post();
        stage = QStringLiteral("commit");
        transaction.commit();

        // The row as a new transaction sees it; OCTET_LENGTH reads the BLOB's header only.
        stage = QStringLiteral("check");
        db::Transaction reader(connection);
        db::Query check(reader);
        check.setSql(QStringLiteral("SELECT COUNT(*), MAX(OCTET_LENGTH(MP3FILE)), "
                                    "(SELECT MON$FORCED_WRITES FROM MON$DATABASE) FROM TEST"));
        check.open();
        check.fetchAll();
        const qint64 rows = check.value(0, 0).toLongLong();
        const qint64 stored = check.value(0, 1).toLongLong();
        const int forced = check.value(0, 2).toInt();
        if (rows != 1 || stored != size) {
            std::printf("FAILED check rows=%lld length=%lld\n", rows, stored);
            return 2;
        }
        std::printf("OK length=%lld forced_writes=%d\n", stored, forced);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        const QString where =
            stage == QLatin1String("write") ? QStringLiteral("write@%1").arg(written) : stage;
        std::printf("FAILED %s %s\n", qPrintable(where),
                    qPrintable(messageOf(QString::fromUtf8(e.what()))));
        std::fflush(stdout);
        // The engine after a bugcheck: nothing left worth a clean shutdown.
        std::_Exit(2);
    }
}

struct Outcome {
    bool ok = false;
    QString line;
};

int g_attempts = 0;

// Runs one attempt in a fresh folder, prints it, removes the folder.
Outcome tryOnce(qint64 size) {
    QTemporaryDir folder(bench::tempBase() + QStringLiteral("/blob_limit-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder under %s\n",
                     qPrintable(bench::tempBase()));
        std::exit(1);
    }
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--try"), QString::number(size), folder.path()});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start();
    Outcome outcome;
    if (!child.waitForStarted()) {
        outcome.line = QStringLiteral("FAILED start ") + child.errorString();
    } else if (!child.waitForFinished(kChildTimeoutMs)) {
        child.kill();
        child.waitForFinished();
        outcome.line = QStringLiteral("FAILED timeout");
    } else {
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        outcome.line = out.section(QLatin1Char('\n'), -1);
        outcome.ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                     outcome.line.startsWith(QLatin1String("OK"));
        if (outcome.line.isEmpty())
            outcome.line = QStringLiteral("FAILED exit %1%2")
                               .arg(child.exitCode())
                               .arg(child.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    folder.remove();
    ++g_attempts;
    std::printf("%3d  %13lld  %-6s  %7.1f s  %s\n", g_attempts, size, outcome.ok ? "ok" : "failed",
                seconds, qPrintable(outcome.line.section(QLatin1Char(' '), 1)));
    std::fflush(stdout);
    return outcome;
}

// Level-2 BLOB: the header record lists pointer pages, each pointer page lists data pages.
// A BLOB page loses 28 bytes to its header (16 of every page, lead page, sequence, length, pad).
// The header record gets a data page's 4,068 bytes (4096 - 24 page header - 4 line index); less
// its own 28-byte header that leaves room for 1,010 pointer pages, which the bisection confirms.
constexpr qint64 kBlobPageHeader = 28;
constexpr qint64 kDataPerPage = kPage - kBlobPageHeader;
constexpr qint64 kPointersPerPage = kDataPerPage / 4;

// What size bytes take on data pages: every segment is preceded by its 2-byte length, which is
// never split across two pages (a page's last byte stays empty then).
qint64 storedBytes(qint64 size) {
    qint64 at = 0;
    for (qint64 left = size; left > 0; left -= kSegment) {
        if (kDataPerPage - at % kDataPerPage < 2) ++at;
        at += 2 + std::min(left, kSegment);
    }
    return at;
}

// The most bytes, written in 65,535-byte segments, that fit on the data pages of so many
// pointer pages.
qint64 formulaFor(qint64 pointerPages) {
    const qint64 capacity = pointerPages * kPointersPerPage * kDataPerPage;
    qint64 fits = 0, over = capacity;
    while (over - fits > 1) {
        const qint64 mid = fits + (over - fits) / 2;
        (storedBytes(mid) <= capacity ? fits : over) = mid;
    }
    return fits;
}

int bisect(qint64 good, qint64 bad) {
    const QStorageInfo disk(bench::tempBase());
    std::printf("temporary folders under %s, %.1f GB free\n", qPrintable(bench::tempBase()),
                disk.bytesAvailable() / 1e9);
    if (disk.bytesAvailable() < kDiskNeeded) {
        std::printf("need %.1f GB free for one attempt\n", kDiskNeeded / 1e9);
        return 1;
    }
    std::printf("known: %lld stores, %lld fails\n", good, bad);
    std::printf("  #           size  result  seconds  details\n");
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    while (bad - good > kPage) {
        const qint64 mid = good + (bad - good) / 2;
        (tryOnce(mid).ok ? good : bad) = mid;
    }
    std::printf("within a page: %lld stores, %lld fails\n", good, bad);

    // The pointer-page count whose limit falls between the two, if any.
    qint64 pointerPages = good / (kPointersPerPage * kDataPerPage);
    while (formulaFor(pointerPages) < good)
        ++pointerPages;
    const qint64 formula = formulaFor(pointerPages);
    bool consistent = true;
    if (formula < bad) {
        std::printf("formula: the most that fits in %lld pointer pages x %lld data pages x %lld "
                    "bytes = %lld\n",
                    pointerPages, kPointersPerPage, kDataPerPage, formula);
        // Tried even where the bracket already tells, as a check of the formula.
        for (const qint64 size : {formula, formula + 1, formula + kPage}) {
            const bool ok = tryOnce(size).ok;
            if (ok != (size <= formula)) consistent = false;
            if (ok)
                good = std::max(good, size);
            else
                bad = std::min(bad, size);
        }
    } else {
        std::printf("no pointer-page count fits between them\n");
        consistent = false;
    }
    // To the byte, whatever the formula said.
    while (bad - good > 1) {
        const qint64 mid = good + (bad - good) / 2;
        (tryOnce(mid).ok ? good : bad) = mid;
    }
    std::printf("\nlargest stored: %lld bytes; smallest failing: %lld bytes\n", good, bad);
    std::printf("formula %s; %d attempts in %.1f minutes\n",
                consistent && formula == good ? "matches" : "does not match", g_attempts,
                clock.elapsed() / 60000.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--try"))
        return attempt(args[2].toLongLong(), args[3]);
    // --from GOOD BAD: resume from a narrower bracket.
    if (args.size() == 4 && args[1] == QLatin1String("--from"))
        return bisect(args[2].toLongLong(), args[3].toLongLong());
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: blob_limit [--from GOOD BAD] | --try SIZE FOLDER\n");
        return 1;
    }
    return bisect(kKnownGood, kKnownBad);
}
