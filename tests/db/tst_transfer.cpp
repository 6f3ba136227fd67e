#include "TestSupport.h"
#include "common/NormalUser.h"
#include "db/Connection.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Worker.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <optional>
#include <sys/stat.h>
#include <thread>

using namespace db;

namespace {

// The fixture with its query open, as the window's is once activated.
struct Opened : Database {
    Opened() { query.open(); }
};

// Runs f on a thread of its own; the message of the db::Error it threw, or empty.
template <typename F> QString errorOnOtherThread(F f) {
    QString message;
    std::thread([&] {
        try {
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
};

// Every way to the engine checks the thread: a second thread never runs beside the owner.
void TestTransfer::otherThreadIsRefused() {
    TempFolder folder;
    Opened db;
    writeFile("a.mp3", "abc");
    QVERIFY(!errorOnOtherThread([&] { db.transaction.start(); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { db.connection.pageSize(); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { storeFile(db.query, folder.file("a.mp3")); }).isEmpty());
    QVERIFY(!errorOnOtherThread([&] { db.query.refresh(); }).isEmpty());
    QVERIFY(!db.query.isInserting());
    // The owner goes on as if nothing happened.
    QCOMPARE(storeFile(db.query, folder.file("a.mp3")), Outcome::Finished);
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 1);
}

void TestTransfer::workerOwnsConnectionWhileRunning() {
    TempFolder folder;
    Opened db;
    writeFile("a.mp3", randomBytes(300000));
    Worker worker(db.connection);
    QObject context;
    std::atomic<bool> release = false;
    std::optional<std::exception_ptr> ended;
    Outcome outcome{};
    worker.start(
        [&](std::stop_token stop) {
            while (!release)
                std::this_thread::yield();
            outcome = storeFile(db.query, folder.file("a.mp3"), stop);
        },
        &context, [&](std::exception_ptr failure) { ended = failure; });
    QVERIFY(worker.isRunning());
    // While the job holds the connection, this thread neither fetches nor reaches the engine.
    QVERIFY(!db.query.canFetch());
    QVERIFY_THROWS_EXCEPTION(Error, db.transaction.start());
    QVERIFY_THROWS_EXCEPTION(Error, worker.start([](std::stop_token) {}, &context, {}));
    release = true;
    QTRY_VERIFY(ended.has_value());
    QVERIFY(!*ended);
    QVERIFY(!worker.isRunning());
    QCOMPARE(outcome, Outcome::Finished);
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 1);
    QCOMPARE(db.query.value(0, db.column(storedfile::title)).toString(), QStringLiteral("a.mp3"));
}

void TestTransfer::workerReportsFailureAndWaitsWhenDestroyed() {
    TempFolder folder;
    Opened db;
    {
        Worker worker(db.connection);
        QObject context;
        std::optional<std::exception_ptr> ended;
        worker.start([&](std::stop_token) { storeFile(db.query, folder.file("missing.wav")); },
                     &context, [&](std::exception_ptr failure) { ended = failure; });
        QTRY_VERIFY(ended.has_value());
        QVERIFY(*ended);
        try {
            std::rethrow_exception(*ended);
        } catch (const Error& e) {
            QCOMPARE(e.kind(), Error::Kind::CannotOpen);
            QCOMPARE(e.subject(), QStringLiteral("missing.wav"));
        }
        // A job still running when the worker goes is asked to stop and waited for.
        std::atomic<bool> stopped = false;
        worker.start(
            [&](std::stop_token stop) {
                while (!stop.stop_requested())
                    std::this_thread::yield();
                stopped = true;
            },
            &context, [](std::exception_ptr) { QFAIL("delivered after the worker went"); });
        QVERIFY(worker.isRunning());
    }
    // Owned by this thread again.
    QVERIFY(db.query.canFetch() || db.query.atEnd());
    db.transaction.start();
    QVERIFY(!db.query.isInserting());
}

void TestTransfer::stopLeavesNothing() {
    TempFolder folder;
    Opened db;
    writeFile("a.mp3", randomBytes(200000));
    writeFile("out.mp3", "the old file");
    std::stop_source stop;
    stop.request_stop();
    QCOMPARE(storeFile(db.query, folder.file("a.mp3"), stop.get_token()), Outcome::Cancelled);
    QVERIFY(!db.query.isInserting());
    QVERIFY(!db.transaction.hasChanges());

    QCOMPARE(storeFile(db.query, folder.file("a.mp3")), Outcome::Finished);
    db.query.refresh();
    const auto id = db.query.blobId(0, db.column(storedfile::file));
    QVERIFY(id);
    for (Durability durability : {Durability::Synced, Durability::Scratch}) {
        QCOMPARE(saveBlob(db.transaction, id, folder.file("out.mp3"), stop.get_token(), nullptr,
                          durability),
                 Outcome::Cancelled);
        // Synced keeps the old file; a scratch copy is written in place and so is removed.
        QCOMPARE(readFile("out.mp3"),
                 durability == Durability::Synced ? QByteArray("the old file") : QByteArray());
        QCOMPARE(QDir().entryList({"out.mp3*"}, QDir::Files | QDir::Hidden).size(),
                 durability == Durability::Synced ? 1 : 0);
        writeFile("out.mp3", "the old file");
    }
}

void TestTransfer::saveOverExistingFileIsAtomic() {
    TempFolder folder;
    Opened db;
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
    QCOMPARE(progress.total.load(), qint64(bytes.size()));
    QCOMPARE(progress.done.load(), qint64(bytes.size()));
    // Nothing stored saves an empty file.
    QCOMPARE(saveBlob(db.transaction, std::nullopt, folder.file("out.mp3")), Outcome::Finished);
    QCOMPARE(readFile("out.mp3"), QByteArray());
}

void TestTransfer::unlistableFolderIsAFailure_data() {
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("a subfolder") << QStringList{"in"} << QStringList{"in/a.mp3", "in/z.mp3"};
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
    QCOMPARE(filesToStore(dropped, failures), files);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].path, QStringLiteral("in/locked"));
    QCOMPARE(failures[0].error.kind(), Error::Kind::CannotList);
    QCOMPARE(failures[0].error.subject(), QStringLiteral("locked"));
    QCOMPARE(failures[0].error.reason(), QStringLiteral("permission denied"));
}

void TestTransfer::failuresGiveTheirReasons_data() {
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
    QTest::newRow("the database") << "database"
                                  << "test.gdb" << int(K::StoreDatabase) << "";
    QTest::newRow("too large") << "huge"
                               << "huge.wav" << int(K::TooLarge) << "";
}

// Each file a run cannot store is listed with its own name and reason; the run goes on.
void TestTransfer::failuresGiveTheirReasons() {
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(int, error);
    QFETCH(QString, reason);
    if (kind == "unreadable" && normaluser::ranCaseInChild()) return;
    TempFolder folder;
    Opened db;
    const QString path = folder.file(name);
    if (kind == "dangling") QVERIFY(QFile::link(folder.file("nothing"), path));
    if (kind == "unreadable") {
        writeFile(path, "x");
        QVERIFY(QFile::setPermissions(path, {}));
    }
    if (kind == "fifo") QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    if (kind == "huge") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(5LL << 30)); // sparse
    }
    writeFile("good.mp3", "good");
    std::vector<StoreFailure> failures;
    QCOMPARE(storeFiles(db.query, {path, folder.file("good.mp3")}, {}, nullptr, failures),
             Outcome::Finished);
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].path, path);
    QCOMPARE(int(failures[0].error.kind()), error);
    QCOMPARE(failures[0].error.subject(), name);
    QCOMPARE(failures[0].error.reason(), reason);
    if (kind == "huge") QCOMPARE(failures[0].error.limit(), BlobWriter::maxLength(4096));
    db.query.refresh();
    QCOMPARE(db.query.rowCount(), 1);
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
