/*
 * Exercises the db transfer layer: storing files into the fixture's database, saving stored blobs
 * back to disk, naming export files, and the Worker that runs such jobs on another thread. Each
 * test makes a TempFolder and an opened Database fixture, calls storeFile, storeFiles,
 * filesToStore, saveBlob, exportNames or exportBlobs, then checks the Outcome, the StoreFailure
 * list, the Progress counters and the folder's contents. Relative names such as "out/a.mp3" name
 * the same files as folder.file(...), so tests mix the two freely. Threads come in through
 * errorOnOtherThread and Worker, which check that only the connection's owner reaches the engine,
 * and through a watcher that stops an export midway.
 */
#include "TestSupport.h"
#include "common/NormalUser.h"
#include "db/Connection.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/FileNames.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Worker.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace db;

namespace {

// The fixture with its query open, as the window's is once activated.
struct Opened : Database {
    // Opening here lets each test read rows at once; a test that commits later opens the query
    // again itself.
    Opened() { query.open(); }
};

// The rows of the open query in ID order as a run of saves into folder, named by exportNames.
std::vector<ExportItem> exportItems(Database& db, const QString& folder) {
    // fetchAll before rowCount so the loop counts every row, including those just added by
    // db.store, not only the rows fetched so far.
    db.query.refresh();
    db.query.fetchAll();
    // Keying by ID sorts the rows whatever order the query returns, so exportNames sees the titles
    // in ID order; e.g. two "one.mp3" rows with IDs 1 and 5 become "one.mp3" and "one (2).mp3" in
    // that order.
    std::map<qint64, std::pair<QString, std::optional<BlobId>>> byId;
    for (int r = 0; r < db.query.rowCount(); ++r)
        byId[db.query.value(r, db.column(storedfile::id)).toLongLong()] = {
            db.query.value(r, db.column(storedfile::title)).toString(),
            db.query.blobId(r, db.column(storedfile::file))};
    // Same order as byId, so names[i] belongs to the i-th ID below.
    std::vector<std::pair<qint64, QString>> rows;
    for (const auto& [id, row] : byId)
        rows.emplace_back(id, row.first);
    // One name per row, in row order.
    const QStringList names = exportNames(rows);
    std::vector<ExportItem> items;
    for (const auto& [id, row] : byId)
        items.push_back({id, row.second, QDir(folder).filePath(names[qsizetype(items.size())])});
    return items;
}

// Everything in a folder, hidden files (QSaveFile's temporaries) included, sorted.
QStringList entries(const QString& folder) {
    // System also lists broken symlinks, so a dangling link left in the folder is seen; sorting by
    // name lets tests compare against fixed lists.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs f on a thread of its own; the message of the db::Error it threw, or empty.
template <typename F> QString errorOnOtherThread(F f) {
    // Written by the thread and read only after join, so no further synchronisation is needed.
    QString message;
    // Captures by reference are sound because join returns before f and message go out of scope.
    std::thread([&] {
        try {
            // Only db::Error is turned into a message; a call that returns normally leaves message
            // empty.
            f();
        } catch (const Error& e) {
            message = e.text();
        }
    }).join();
    return message;
}

} // namespace

class TestTransfer : public QObject {
    Q_OBJECT
private slots:
    // Runs once before any test case.
    void initTestCase() { loadClient(); }
    void otherThreadIsRefused();
    void workerOwnsConnectionWhileRunning();
    void workerReportsFailureAndWaitsWhenDestroyed();
    void stopLeavesNothing();
    void saveOverExistingFileIsAtomic();
    void unlistableFolderIsAFailure_data();
    void unlistableFolderIsAFailure();
    void failuresGiveTheirReasons_data();
    void failuresGiveTheirReasons();
    void exportNamesAreSafeAndUnique_data();
    void exportNamesAreSafeAndUnique();
    void exportWritesEveryRowInsideTheFolder();
    void exportMeetsExistingFiles_data();
    void exportMeetsExistingFiles();
    void exportReplacesLinksNotTheirTargets_data();
    void exportReplacesLinksNotTheirTargets();
    void exportCancelKeepsFinishedFiles();
    void exportFailuresAreListed_data();
    void exportFailuresAreListed();
    void exportWriteFailureKeepsTheOldFile();
};

// Every way to the engine checks the thread: a second thread never runs beside the owner.
void TestTransfer::otherThreadIsRefused() {
    // Declared before db, so the folder is destroyed after the database fixture that lives in it.
    TempFolder folder;
    Opened db;
    writeFile("a.mp3", "abc");
    // Each call below comes from a thread that does not own the connection and must throw
    // db::Error.
    QVERIFY(!errorOnOtherThread([&] { db.transaction.start(); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { db.connection.pageSize(); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { storeFile(db.query, folder.file("a.mp3")); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { db.query.refresh(); }).isEmpty());
    // The refused storeFile must not leave an insert half begun on the owner's query.
    QVERIFY(!db.query.isInserting());
    // The owner goes on as if nothing happened.
    QCOMPARE(storeFile(db.query, folder.file("a.mp3")), Outcome::Finished);
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 1);
}

void TestTransfer::workerOwnsConnectionWhileRunning() {
    TempFolder folder;
    Opened db;
    // 300000 random bytes, so storing takes real work once the job is let go.
    writeFile("a.mp3", randomBytes(300000));
    // The worker takes the connection over while a job runs, so this thread is refused until the
    // job ends.
    Worker worker(db.connection);
    QObject context;
    // Holds the job back until this thread has checked that it is locked out.
    std::atomic<bool> release = false;
    std::optional<std::exception_ptr> ended;
    // Set by the job on the worker thread and read only after the completion callback has run.
    Outcome outcome{};
    worker.start(
        [&](std::stop_token stop) {
            while (!release)
                std::this_thread::yield();
            // The job passes its stop token on so a stop request would cancel the store.
            outcome = storeFile(db.query, folder.file("a.mp3"), stop);
        },
        &context, [&](std::exception_ptr failure) { ended = failure; });
    QVERIFY(worker.isRunning());
    // While the job holds the connection, this thread neither fetches nor reaches the engine.
    QVERIFY(!db.query.canFetch());
    QVERIFY_THROWS_EXCEPTION(Error, db.transaction.start());
    // A second start while a job runs throws rather than queueing.
    QVERIFY_THROWS_EXCEPTION(Error, worker.start([](std::stop_token) {}, &context, {}));
    release = true;
    // QTRY_VERIFY processes events while waiting, so a completion delivered through this thread's
    // event loop can arrive.
    QTRY_VERIFY(ended.has_value());
    QVERIFY(!*ended);
    QVERIFY(!worker.isRunning());
    QCOMPARE(outcome, Outcome::Finished);
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 1);
    // Title defaults to the stored file's name.
    QCOMPARE(db.query.value(0, db.column(storedfile::title)).toString(), QStringLiteral("a.mp3"));
}

void TestTransfer::workerReportsFailureAndWaitsWhenDestroyed() {
    TempFolder folder;
    Opened db;
    {
        Worker worker(db.connection);
        QObject context;
        std::optional<std::exception_ptr> ended;
        // missing.wav is never created, so storeFile throws on the worker and that exception
        // reaches the callback.
        worker.start([&](std::stop_token) { storeFile(db.query, folder.file("missing.wav")); },
                     &context, [&](std::exception_ptr failure) { ended = failure; });
        QTRY_VERIFY(ended.has_value());
        QVERIFY(*ended);
        try {
            // Rethrowing is the only way to inspect the Error carried by an exception_ptr.
            std::rethrow_exception(*ended);
        } catch (const Error& e) {
            QCOMPARE(e.kind(), Error::Kind::CannotOpen);
            // Subject is the bare file name, not the full path.
            QCOMPARE(e.subject(), QStringLiteral("missing.wav"));
        }
        // A job still running when the worker goes is asked to stop and waited for.
        std::atomic<bool> stopped = false;
        worker.start(
            [&](std::stop_token stop) {
                // Loops until a stop is requested, so only the worker's destruction ends this job.
                while (!stop.stop_requested())
                    std::this_thread::yield();
                stopped = true;
            },
            &context, [](std::exception_ptr) { QFAIL("delivered after the worker went"); });
        QVERIFY(worker.isRunning());
    }
    // Owned by this thread again.
    QVERIFY(db.query.canFetch() || db.query.atEnd());
    // Would throw if the worker still held the connection.
    db.transaction.start();
    QVERIFY(!db.query.isInserting());
}

void TestTransfer::stopLeavesNothing() {
    TempFolder folder;
    Opened db;
    writeFile("a.mp3", randomBytes(200000));
    writeFile("out.mp3", "the old file");
    std::stop_source stop;
    // Requesting the stop before the call makes storeFile cancel at its first check.
    stop.request_stop();
    QCOMPARE(storeFile(db.query, folder.file("a.mp3"), stop.get_token()), Outcome::Cancelled);
    QVERIFY(!db.query.isInserting());
    // A cancelled store leaves no insert pending and no uncommitted change.
    QVERIFY(!db.transaction.hasChanges());

    // A full store supplies a blob for the save checks below.
    QCOMPARE(storeFile(db.query, folder.file("a.mp3")), Outcome::Finished);
    db.query.refresh();
    const auto id = db.query.blobId(0, db.column(storedfile::file));
    // blobId is an optional; a row with a stored file must have one.
    QVERIFY(id);
    // Same already stopped token for both durabilities; only what is left on disk differs.
    for (Durability durability : {Durability::Synced, Durability::Scratch}) {
        QCOMPARE(saveBlob(db.transaction, id, folder.file("out.mp3"), stop.get_token(), nullptr,
                          durability),
                 Outcome::Cancelled);
        // Synced keeps the old file; a scratch copy is written in place and so is removed.
        QCOMPARE(readFile("out.mp3"),
                 durability == Durability::Synced ? QByteArray("the old file") : QByteArray());
        // The pattern with Hidden also matches temporaries beside out.mp3: Synced leaves just the
        // old file, Scratch leaves nothing at all.
        QCOMPARE(QDir().entryList({"out.mp3*"}, QDir::Files | QDir::Hidden).size(),
                 durability == Durability::Synced ? 1 : 0);
        // Restores the old file before the next durability is tried.
        writeFile("out.mp3", "the old file");
    }
}

void TestTransfer::saveOverExistingFileIsAtomic() {
    TempFolder folder;
    Opened db;
    // 3 * 65535 + 11 = 196616 bytes from a fixed seed.
    const QByteArray bytes = randomBytes(3 * 65535 + 11, 5);
    writeFile("a.mp3", bytes);
    writeFile("out.mp3", "the old file");
    QCOMPARE(storeFile(db.query, folder.file("a.mp3")), Outcome::Finished);
    db.query.refresh();
    Progress progress;
    QCOMPARE(saveBlob(db.transaction, db.query.blobId(0, db.column(storedfile::file)),
                      folder.file("out.mp3"), {}, &progress),
             Outcome::Finished);
    QCOMPARE(readFile("out.mp3"), bytes);
    // Total is the blob's full length and done reaches it by the end.
    QCOMPARE(progress.total.load(), qint64(bytes.size()));
    QCOMPARE(progress.done.load(), qint64(bytes.size()));
    // Nothing stored saves an empty file.
    QCOMPARE(saveBlob(db.transaction, std::nullopt, folder.file("out.mp3")), Outcome::Finished);
    QCOMPARE(readFile("out.mp3"), QByteArray());
}

void TestTransfer::unlistableFolderIsAFailure_data() {
    // Paths passed in, and the files filesToStore should return for them.
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QStringList>("files");
    // Dropping "in" walks it: its two files come back and the locked subfolder inside is reported.
    QTest::newRow("a subfolder") << QStringList{"in"} << QStringList{"in/a.mp3", "in/z.mp3"};
    // Dropping the locked folder itself fails, while the file dropped beside it is still returned.
    QTest::newRow("the dropped folder")
        << QStringList{"in/locked", "in/z.mp3"} << QStringList{"in/z.mp3"};
}

// A folder the user may not list is reported, not lost; the walk goes on past it.
void TestTransfer::unlistableFolderIsAFailure() {
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, files);
    if (normaluser::ranCaseInChild()) return;
    TempFolder folder;
    LockedTree tree;
    std::vector<StoreFailure> failures;
    // filesToStore returns the files found and appends one StoreFailure per place it could not
    // read.
    QCOMPARE(filesToStore(dropped, failures), files);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].path, QStringLiteral("in/locked"));
    QCOMPARE(failures[0].error.kind(), Error::Kind::CannotList);
    // Path keeps the relative form walked; subject is only the last name.
    QCOMPARE(failures[0].error.subject(), QStringLiteral("locked"));
    QCOMPARE(failures[0].error.reason(), QStringLiteral("permission denied"));
}

void TestTransfer::failuresGiveTheirReasons_data() {
    // Which bad file to set up, its name, the expected Error::Kind as an int, and the reason text.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");
    using K = Error::Kind;
    QTest::newRow("missing") << "missing"
                             << "gone.wav" << int(K::CannotOpen) << "no such file";
    QTest::newRow("dangling link") << "dangling"
                                   << "link.wav" << int(K::CannotOpen) << "no such file";
    QTest::newRow("unreadable") << "unreadable"
                                << "locked.wav" << int(K::CannotOpen) << "permission denied";
    QTest::newRow("fifo") << "fifo"
                          << "pipe.wav" << int(K::CannotOpen) << "not a regular file";
    QTest::newRow("folder") << "folder"
                            << "folder.wav" << int(K::CannotOpen) << "not a regular file";
    // The fixture's own database file, test.gdb, is refused with an empty reason.
    QTest::newRow("the database") << "database"
                                  << "test.gdb" << int(K::StoreDatabase) << "";
    // Too large is refused before reading, with an empty reason but a limit.
    QTest::newRow("too large") << "huge"
                               << "huge.wav" << int(K::TooLarge) << "";
}

// Each file a run cannot store is listed with its own name and reason; the run goes on.
void TestTransfer::failuresGiveTheirReasons() {
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(int, error);
    QFETCH(QString, reason);
    // Only the permission case depends on ranCaseInChild; the others run directly.
    if (kind == "unreadable" && normaluser::ranCaseInChild()) return;
    TempFolder folder;
    Opened db;
    const QString path = folder.file(name);
    // The link points at a file that is never made, so opening it fails as missing.
    if (kind == "dangling") QVERIFY(QFile::link(folder.file("nothing"), path));
    if (kind == "unreadable") {
        writeFile(path, "x");
        // An empty permission set leaves even the owner unable to read it.
        QVERIFY(QFile::setPermissions(path, {}));
    }
    // A FIFO (mode 0600) must be rejected as not a regular file rather than opened for reading.
    if (kind == "fifo") QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    if (kind == "huge") {
        QFile file(path);
        // 5LL << 30 is 5 GiB; resize makes it sparse, so it takes no real disk space.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(5LL << 30)); // sparse
    }
    writeFile("good.mp3", "good");
    std::vector<StoreFailure> failures;
    // The bad path comes first; the good file after it must still be stored, and the run ends
    // Finished.
    QCOMPARE(storeFiles(db.query, {path, folder.file("good.mp3")}, {}, nullptr, failures),
             Outcome::Finished);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].path, path);
    QCOMPARE(int(failures[0].error.kind()), error);
    QCOMPARE(failures[0].error.subject(), name);
    QCOMPARE(failures[0].error.reason(), reason);
    // The reported limit equals BlobWriter::maxLength(4096).
    if (kind == "huge") QCOMPARE(failures[0].error.limit(), BlobWriter::maxLength(4096));
    db.query.refresh();
    // Only good.mp3 became a row.
    QCOMPARE(db.query.rowCount(), 1);
}

void TestTransfer::exportNamesAreSafeAndUnique_data() {
    // Expected names are in the same order as the titles.
    QTest::addColumn<QStringList>("titles"); // of the rows with IDs 1, 2, …
    QTest::addColumn<QStringList>("names");
    const QString a300(300, 'a'), e200(200, u'é'), euro100(100, u'€');
    QString emoji80, accents150;
    for (int i = 0; i < 80; ++i)
        emoji80 += QStringLiteral("😀");
    for (int i = 0; i < 150; ++i)
        accents150 += QStringLiteral("e\u0301");
    // Separators and NUL become "_", so a title can never name a path.
    QTest::newRow("a slash") << QStringList{"AC/DC - Back.mp3"} << QStringList{"AC_DC - Back.mp3"};
    QTest::newRow("a path up") << QStringList{"../../etc/passwd"}
                               << QStringList{".._.._etc_passwd"};
    QTest::newRow("NUL") << QStringList{QString::fromUtf8("a\0b.mp3", 7)} << QStringList{"a_b.mp3"};
    QTest::newRow("only a slash") << QStringList{"/"} << QStringList{"_"};
    // Empty, "." , "..", and titles of only blanks (including the ideographic space U+3000) become
    // untitled-N, with N matching the row's ID here.
    QTest::newRow("nothing, dots and blanks")
        << QStringList{"", ".", "..", " \t ", "\u3000"}
        << QStringList{"untitled-1", "untitled-2", "untitled-3", "untitled-4", "untitled-5"};
    // Only the exact names "." and ".." are replaced; other dots are kept.
    QTest::newRow("dots inside stay")
        << QStringList{"...", ".hidden", "a..b"} << QStringList{"...", ".hidden", "a..b"};
    // The literal title "a (2).mp3" keeps its name, so the second "a.mp3" skips to "(3)" and the
    // fourth to "(4)".
    QTest::newRow("duplicates") << QStringList{"a.mp3", "a.mp3", "a (2).mp3", "a.mp3"}
                                << QStringList{"a.mp3", "a (3).mp3", "a (2).mp3", "a (4).mp3"};
    // Without an extension the number goes at the end: ".hidden" counts as having none, and so
    // does a title whose "." is followed by a sentence.
    QTest::newRow("duplicates without an extension")
        << QStringList{"x", "x", ".hidden", ".hidden", "Live. At the hall", "Live. At the hall"}
        << QStringList{"x",
                       "x (2)",
                       ".hidden",
                       ".hidden (2)",
                       "Live. At the hall",
                       "Live. At the hall (2)"};
    // Titles that become equal are numbered in ID order; the generated "untitled-4" comes first,
    // so the literal title "untitled-4" gets "(2)".
    QTest::newRow("made equal") << QStringList{"a/b", "a_b", QString::fromUtf8("a\0b", 3), "",
                                               "untitled-4"}
                                << QStringList{"a_b", "a_b (2)", "a_b (3)", "untitled-4",
                                               "untitled-4 (2)"};
    // Different bytes make different files, so case and Unicode normalization are not folded
    // together.
    QTest::newRow("case and normalization differ")
        << QStringList{"A.mp3", "a.mp3", "a.MP3", "\u00e9.mp3", "e\u0301.mp3"}
        << QStringList{"A.mp3", "a.mp3", "a.MP3", "\u00e9.mp3", "e\u0301.mp3"};
    // Different in UTF-16, one name on disk: a lone surrogate is written as U+FFFD.
    const QString high = QString(QChar(0xd800)) + "a", low = QString(QChar(0xdc00)) + "a";
    // Expected name taken from the platform's own encoding of the lone surrogate.
    const QString onDisk = QString::fromUtf8(QFile::encodeName(high));
    QTest::newRow("lone surrogates")
        << QStringList{high, low} << QStringList{onDisk, onDisk + " (2)"};
    // These rows fit within 255 bytes: 251 'a' plus ".mp3" is 255.
    QTest::newRow("long ASCII") << QStringList{a300 + ".mp3"}
                                << QStringList{QString(251, 'a') + ".mp3"};
    // é is 2 bytes: 125 * 2 + 4 = 254, and 126 would give 256.
    QTest::newRow("long, two bytes each")
        << QStringList{e200 + ".mp3"} << QStringList{QString(125, u'é') + ".mp3"};
    // € is 3 bytes: 83 * 3 + 4 = 253, and 84 would give 256.
    QTest::newRow("long, three bytes each")
        << QStringList{euro100 + ".wav"} << QStringList{QString(83, u'€') + ".wav"};
    // Each emoji is 4 bytes and 2 UTF-16 units: 62 * 4 + 4 = 252, and 63 would give 256.
    QTest::newRow("long, four bytes each")
        << QStringList{emoji80 + ".mp3"} << QStringList{emoji80.left(2 * 62) + ".mp3"};
    // 3 bytes a letter and its accent; "e" alone would still fit.
    QTest::newRow("long, accents stay with their letters")
        << QStringList{accents150 + ".mp3"} << QStringList{accents150.left(2 * 83) + ".mp3"};
    // With no extension the whole 255 bytes go to the title.
    QTest::newRow("long without an extension") << QStringList{a300} << QStringList{a300.left(255)};
    QTest::newRow("long, a sentence after the dot")
        << QStringList{a300 + ". Live at the hall"} << QStringList{a300.left(255)};
    // The second copy shortens its stem to make room: 247 + " (2).mp3" (8 bytes) = 255.
    QTest::newRow("long duplicates")
        << QStringList{a300 + ".mp3", a300 + ".mp3"}
        << QStringList{QString(251, 'a') + ".mp3", QString(247, 'a') + " (2).mp3"};
}

// What a row's title becomes as a file in the chosen folder: one name (never a path), the
// file system's length at most, and no two rows on one file.
void TestTransfer::exportNamesAreSafeAndUnique() {
    QFETCH(QStringList, titles);
    QFETCH(QStringList, names);
    std::vector<std::pair<qint64, QString>> rows;
    // Row IDs start at 1, matching the titles' comment in the data.
    for (int i = 0; i < titles.size(); ++i)
        rows.emplace_back(i + 1, titles[i]);
    const QStringList got = exportNames(rows);
    QCOMPARE(got, names);
    QSet<QByteArray> seen;
    for (const QString& name : got) {
        // Length and collisions are checked on the encoded bytes, since that is what the file
        // system compares.
        const QByteArray bytes = QFile::encodeName(name);
        QVERIFY2(bytes.size() <= maxNameBytes, qPrintable(QString::number(bytes.size())));
        // Round-tripping through UTF-8 unchanged shows the bytes are valid UTF-8.
        QCOMPARE(QFile::encodeName(QString::fromUtf8(bytes)), bytes); // valid UTF-8
        QVERIFY(!bytes.contains('/') && !bytes.contains('\0'));
        QVERIFY(bytes != "." && bytes != ".." && !bytes.isEmpty());
        // Two names with the same bytes would write to the same file.
        QVERIFY2(!seen.contains(bytes), qPrintable(name));
        seen.insert(bytes);
    }
}

// Every row lands byte for byte in the folder and nowhere else, whatever its title says;
// progress runs over the bytes of all of them.
void TestTransfer::exportWritesEveryRowInsideTheFolder() {
    TempFolder folder;
    Opened db;
    // randomBytes(7, 4) is called again below to compare, so equal arguments are expected to give
    // equal bytes.
    const QByteArray one = randomBytes(200000, 2), two = randomBytes(3 * 65535 + 1, 3);
    db.store("one.mp3", one);
    db.store("two.wav", two);
    // These rows have a title but no blob, so each is exported as an empty file.
    db.insertTitle("../up.mp3");
    db.insertTitle("x/../../y");
    // Second row titled "one.mp3", exported as "one (2).mp3".
    db.store("one.mp3", randomBytes(7, 4));
    QVERIFY(QDir().mkpath("deep/out"));
    // Snapshot of the parent before export, to show nothing was written beside "out".
    const QStringList around = entries("deep");
    const std::vector<ExportItem> items = exportItems(db, folder.file("deep/out"));
    QCOMPARE(items.size(), size_t(5));
    Progress progress;
    std::vector<StoreFailure> failures;
    QCOMPARE(exportBlobs(db.transaction, items, {}, &progress, ExistingPolicy::Replace, failures),
             Outcome::Finished);
    QVERIFY(failures.empty());
    QCOMPARE(entries("deep/out"),
             (QStringList{".._up.mp3", "one (2).mp3", "one.mp3", "two.wav", "x_.._.._y"}));
    QCOMPARE(entries("deep"), around);
    // Nothing escaped upward: the temporary folder still holds only these three entries.
    QCOMPARE(entries("."), (QStringList{"deep", "files", "test.gdb"}));
    QCOMPARE(readFile("deep/out/one.mp3"), one);
    QCOMPARE(readFile("deep/out/two.wav"), two);
    QCOMPARE(readFile("deep/out/one (2).mp3"), randomBytes(7, 4));
    QCOMPARE(QFileInfo("deep/out/.._up.mp3").size(), 0);
    // 200000 + 196606 + 7 = 396613 bytes; the blob-less rows add nothing.
    QCOMPARE(progress.total.load(), qint64(one.size() + two.size() + 7));
    QCOMPARE(progress.done.load(), progress.total.load());
    // file is the zero-based index of the current item, so after five items it is 4.
    QCOMPARE(progress.file.load(), 4);
}

void TestTransfer::exportMeetsExistingFiles_data() {
    QTest::addColumn<int>("policy");
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("Replace") << int(ExistingPolicy::Replace) << QByteArray("stored");
    QTest::newRow("Skip") << int(ExistingPolicy::Skip) << QByteArray("old");
}

// A file of the same name is replaced whole or left as it was; the others are saved either way.
void TestTransfer::exportMeetsExistingFiles() {
    QFETCH(int, policy);
    QFETCH(QByteArray, kept);
    TempFolder folder;
    Opened db;
    db.store("a.mp3", "stored");
    db.store("b.mp3", "bee");
    QVERIFY(QDir().mkpath("out"));
    writeFile("out/a.mp3", "old");
    // A file replaced keeps its permissions.
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions("out/a.mp3", mode));
    std::vector<StoreFailure> failures;
    QCOMPARE(exportBlobs(db.transaction, exportItems(db, folder.file("out")), {}, nullptr,
                         ExistingPolicy(policy), failures),
             Outcome::Finished);
    QVERIFY(failures.empty());
    QCOMPARE(readFile("out/a.mp3"), kept);
    // The user bits are masked out because QFile reports them for the current user and they mirror
    // the owner bits here.
    QCOMPARE(QFile::permissions("out/a.mp3") & ~(QFile::ReadUser | QFile::WriteUser), mode);
    QCOMPARE(readFile("out/b.mp3"), QByteArray("bee"));
    // No temporary is left beside the two files.
    QCOMPARE(entries("out"), (QStringList{"a.mp3", "b.mp3"}));
}

void TestTransfer::exportReplacesLinksNotTheirTargets_data() {
    // Link targets are relative to out/, so "../outside/victim.txt" reaches outside/victim.txt.
    QTest::addColumn<QString>("target"); // of the link out/song.bin
    QTest::addColumn<int>("policy");
    const int replace = int(ExistingPolicy::Replace), skip = int(ExistingPolicy::Skip);
    QTest::newRow("a file outside, Replace") << "../outside/victim.txt" << replace;
    QTest::newRow("a file outside, Skip") << "../outside/victim.txt" << skip;
    QTest::newRow("dangling, Replace") << "../outside/new.txt" << replace;
    QTest::newRow("dangling, Skip") << "../outside/new.txt" << skip;
    QTest::newRow("a folder outside, Replace") << "../outside" << replace;
    // A link into the open database must not let the export write over it.
    QTest::newRow("the open database, Replace") << "../test.gdb" << replace;
}

// A link in the chosen folder is itself replaced by a regular file, or left as it is when
// skipping (dangling too): nothing outside the folder is written or made.
void TestTransfer::exportReplacesLinksNotTheirTargets() {
    QFETCH(QString, target);
    QFETCH(int, policy);
    TempFolder folder;
    Opened db;
    const QByteArray bytes = randomBytes(3 * 65535 + 17, 8);
    db.store("song.bin", bytes);
    db.store("b.mp3", "bee");
    QVERIFY(QDir().mkpath("out"));
    QVERIFY(QDir().mkpath("outside"));
    writeFile("outside/victim.txt", "victim");
    QVERIFY(QFile::link(target, "out/song.bin"));
    // Size of the database before export; any write through the link would change it.
    const qint64 database = QFileInfo("test.gdb").size();
    std::vector<StoreFailure> failures;
    QCOMPARE(exportBlobs(db.transaction, exportItems(db, folder.file("out")), {}, nullptr,
                         ExistingPolicy(policy), failures),
             Outcome::Finished);
    QVERIFY(failures.empty());
    QCOMPARE(readFile("outside/victim.txt"), QByteArray("victim"));
    // A dangling target such as new.txt must not be created.
    QCOMPARE(entries("outside"), QStringList{"victim.txt"});
    QCOMPARE(QFileInfo("test.gdb").size(), database);
    QCOMPARE(entries("out"), (QStringList{"b.mp3", "song.bin"}));
    QCOMPARE(readFile("out/b.mp3"), QByteArray("bee"));
    const QFileInfo song("out/song.bin");
    if (ExistingPolicy(policy) == ExistingPolicy::Skip) {
        QVERIFY(song.isSymLink());
        // The zeroed buffer and the length minus one keep a terminator, since readlink adds none.
        char link[256] = {};
        QVERIFY(::readlink("out/song.bin", link, sizeof link - 1) > 0);
        QCOMPARE(QString::fromUtf8(link), target);
    } else {
        QVERIFY(!song.isSymLink());
        QVERIFY(song.isFile());
        // With Replace the link itself is swapped for a regular file holding the blob.
        QVERIFY(readFile("out/song.bin") == bytes);
    }
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 2);
}

// A stop keeps the files saved before it; of the one under way nothing is left, not even an
// old file's replacement half written.
void TestTransfer::exportCancelKeepsFinishedFiles() {
    TempFolder folder;
    Opened db;
    // 48 MiB, large enough that the export is still inside this file when the watcher stops it.
    const QByteArray big = randomBytes(48 << 20, 6);
    db.store("1.mp3", "one");
    db.store("2.wav", big);
    db.store("3.mp3", "three");
    QVERIFY(QDir().mkpath("out"));
    // An old file the cancelled item would have replaced.
    writeFile("out/2.wav", "old");
    const std::vector<ExportItem> items = exportItems(db, folder.file("out"));
    Progress progress;
    std::stop_source stop;
    // Stops once the big file is under way; touches nothing but the progress.
    std::thread watcher([&] {
        // The first file is 3 bytes, so file >= 1 with done > 3 means bytes of the second file
        // have been written.
        while (!(progress.file.load() >= 1 && progress.done.load() > 3))
            std::this_thread::yield();
        stop.request_stop();
    });
    // If exportBlobs throws, this forces the watcher's condition true and stops it, so the join
    // cannot hang.
    auto join = qScopeGuard([&] {
        stop.request_stop();
        progress.file = 3;
        progress.done = qint64(1) << 40;
        watcher.join();
    });
    std::vector<StoreFailure> failures;
    const Outcome outcome = exportBlobs(db.transaction, items, stop.get_token(), &progress,
                                        ExistingPolicy::Replace, failures);
    // Normal return: dismiss the guard and join the watcher here.
    join.dismiss();
    watcher.join();
    QCOMPARE(outcome, Outcome::Cancelled);
    QVERIFY(failures.empty());
    // Stopped while on the second item (index 1).
    QCOMPARE(progress.file.load(), 1);
    QCOMPARE(readFile("out/1.mp3"), QByteArray("one"));
    QCOMPARE(readFile("out/2.wav"), QByteArray("old"));
    // The third file was never started and no temporary of the second remains.
    QCOMPARE(entries("out"), (QStringList{"1.mp3", "2.wav"}));
}

void TestTransfer::exportFailuresAreListed_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("kind");
    using K = Error::Kind;
    // Each target redirects the first item's path: the open database, an existing folder, or a
    // path whose folder does not exist.
    QTest::newRow("the database") << "test.gdb" << int(K::SaveDatabase);
    QTest::newRow("a folder in the way") << "out/in-the-way" << int(K::CannotCreate);
    QTest::newRow("no such folder") << "gone/a.mp3" << int(K::CannotCreate);
}

// A file that cannot be saved is listed by its name and the run goes on; the open database is
// never written over.
void TestTransfer::exportFailuresAreListed() {
    QFETCH(QString, target);
    QFETCH(int, kind);
    TempFolder folder;
    Opened db;
    db.store("a.mp3", "stored");
    db.store("b.mp3", "bee");
    QVERIFY(QDir().mkpath("out/in-the-way"));
    std::vector<ExportItem> items = exportItems(db, folder.file("out"));
    // Only the first item is redirected; the second still goes to out/b.mp3.
    items[0].path = folder.file(target);
    const qint64 database = QFileInfo("test.gdb").size();
    std::vector<StoreFailure> failures;
    QCOMPARE(exportBlobs(db.transaction, items, {}, nullptr, ExistingPolicy::Replace, failures),
             Outcome::Finished);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].path, items[0].path);
    QCOMPARE(int(failures[0].error.kind()), kind);
    // Subject is the target's last name, e.g. "a.mp3" for "gone/a.mp3".
    QCOMPARE(failures[0].error.subject(), QFileInfo(target).fileName());
    QCOMPARE(readFile("out/b.mp3"), QByteArray("bee"));
    QCOMPARE(entries("out"), (QStringList{"b.mp3", "in-the-way"}));
    // The folder standing in the way is left as it was, with nothing written into it.
    QCOMPARE(entries("out/in-the-way"), QStringList());
    QCOMPARE(QFileInfo("test.gdb").size(), database);
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 2);
}

// A write that fails midway (here: past the process's file size limit) is the file's failure;
// the old file stays as it was, no temporary is left, and the run goes on.
void TestTransfer::exportWriteFailureKeepsTheOldFile() {
    TempFolder folder;
    Opened db;
    // 4 * 65535 = 262140 bytes; a.mp3 is twice that, so writing it passes the limit while b.mp3
    // does not.
    constexpr rlim_t limit = 4 * 65535;
    db.store("a.mp3", randomBytes(2 * limit, 9));
    db.store("b.mp3", "bee");
    // Committing first leaves the database nothing to write while the limit is lowered.
    db.transaction.commit();
    db.query.open();
    QVERIFY(QDir().mkpath("out"));
    writeFile("out/a.mp3", "the old file");
    const std::vector<ExportItem> items = exportItems(db, folder.file("out"));
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered, which needs a hard limit of at least this much.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < limit)
        QSKIP("the file size limit is lower than this test needs");
    std::vector<StoreFailure> failures;
    Outcome outcome = Outcome::Cancelled;
    {
        // It counts for every file of the process: the database is only read meanwhile.
        const auto signal = ::signal(SIGXFSZ, SIG_IGN);
        // Restores the limit and the signal handler even if exportBlobs throws.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, signal);
        });
        rlimit lowered = before;
        // The hard limit stays as before, so restoring the soft one afterwards is allowed.
        lowered.rlim_cur = limit;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        outcome =
            exportBlobs(db.transaction, items, {}, nullptr, ExistingPolicy::Replace, failures);
    }
    QCOMPARE(outcome, Outcome::Finished);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].error.kind(), Error::Kind::CannotWrite);
    QCOMPARE(failures[0].error.subject(), QStringLiteral("a.mp3"));
    // Reason is the system's own text for EFBIG.
    QCOMPARE(failures[0].error.reason(), QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(readFile("out/a.mp3"), QByteArray("the old file"));
    QCOMPARE(readFile("out/b.mp3"), QByteArray("bee"));
    // No temporary of a.mp3 is left behind.
    QCOMPARE(entries("out"), (QStringList{"a.mp3", "b.mp3"}));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
