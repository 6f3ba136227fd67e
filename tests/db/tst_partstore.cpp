// One big file stored in parts over the writers' attachments and joined by the engine into the
// window's row, against real embedded databases: the row is one BLOB, byte for byte the file,
// kept or undone with the window's transaction, and no part outlives the store, not even one
// of a program killed on the way.
#include "TestSupport.h"
#include "db/Blob.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Lanes.h"
#include "db/PartStore.h"
#include "db/Query.h"
#include "db/Save.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Writers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <unistd.h>

using namespace db;
using fixture::Database;

namespace {

const char kChildMode[] = "BLOBINSERTS_PARTS_CHILD";

QString makeFile(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(QStringLiteral("files"));
    const QString path = QDir::current().filePath(QStringLiteral("files/") + name);
    writeFile(path, bytes);
    return path;
}

// What a newly made attachment sees: titles and bytes of the committed rows.
QMap<QString, QByteArray> committedRows() {
    Database view;
    view.query.open();
    view.query.fetchAll();
    QMap<QString, QByteArray> rows;
    for (int r = 0; r < view.query.rowCount(); ++r)
        rows.insert(view.query.value(r, view.column(storedfile::title)).toString(),
                    view.readBlob(r));
    view.transaction.commit();
    return rows;
}

int partsLeft() {
    Database view;
    const int n = view.scalar(QStringLiteral("SELECT COUNT(*) FROM TEST_PARTS"));
    view.transaction.commit();
    return n;
}

// The child's side of killedStoreLeavesPartsTheNextOpenRemoves: killed once its parts are
// stored, before they are joined.
int runChild() {
    db::Client::useUserLockFolder();
    if (!db::Client::load()) return 3;
    Database db;
    db.connection.connect();
    Writers writers(db.connection.params(), 3);
    const QString path = makeFile(QStringLiteral("big.wav"), randomBytes(600000, 5));
    onPartsStored = [] { ::kill(::getpid(), SIGKILL); };
    db.query.open();
    storeFileInParts(db.query, writers, 3, path);
    return 4; // not reached
}

// A database with the parts table, writers on it, and the file to store.
struct PartRun {
    TempFolder folder;
    Database db;
    std::unique_ptr<Writers> writers;
    QByteArray bytes;
    QString path;

    explicit PartRun(qint64 size, int writerCount = 4) {
        db.connection.connect();
        QVERIFY(parts::ensure(db.connection));
        writers = std::make_unique<Writers>(db.connection.params(), writerCount);
        bytes = randomBytes(size, 11);
        path = makeFile(QStringLiteral("big.wav"), bytes);
        db.query.open();
    }
};

} // namespace

class TestPartStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { loadClient(); }
    void cleanup() {
        onPartWritten = nullptr;
        onPartsStored = nullptr;
    }
    void joinsIntoOneRowOfTheFile_data();
    void joinsIntoOneRowOfTheFile();
    void joinedRowSavesSideBySide();
    void rollbackLeavesNoRowNorParts();
    void endedStoreLeavesNothing_data();
    void endedStoreLeavesNothing();
    void killedStoreLeavesPartsTheNextOpenRemoves();
    void unattachableWritersLeaveItToOneHandle();
    void anotherLogin_data();
    void anotherLogin();
};

void TestPartStore::joinsIntoOneRowOfTheFile_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("parts");
    // The last part shorter than the others, and parts that do not end on a segment's end of
    // the writer's buffer.
    QTest::newRow("uneven last part") << qint64(7 * 65535 + 17) << 3;
    QTest::newRow("more parts than segments") << qint64(70000) << 4;
    // Nine segments over four: whole segments per part fill three, and none is left empty.
    QTest::newRow("fewer parts than asked") << qint64(9 * 65535 - 5) << 4;
    QTest::newRow("one part") << qint64(1000) << 1;
    QTest::newRow("several MiB") << qint64((5 << 20) + 3) << 4;
}

void TestPartStore::joinsIntoOneRowOfTheFile() {
    QFETCH(qint64, size);
    QFETCH(int, parts);
    PartRun run(size);
    QCOMPARE(storeFileInParts(run.db.query, *run.writers, parts, run.path), Outcome::Finished);
    // The window's until it commits: nobody else sees it yet, and the parts are gone already.
    QVERIFY(committedRows().isEmpty());
    QCOMPARE(partsLeft(), 0);
    run.db.transaction.commit();
    const auto rows = committedRows();
    QCOMPARE(rows.keys(), QStringList{QStringLiteral("big.wav")});
    QVERIFY(rows.first() == run.bytes);
}

// The engine joins the parts into a BLOB of segments, which cannot seek; a save over lanes
// still reads it side by side (the save's own reader waits after its first range until a lane
// has written one), byte for byte, up to the last short range.
void TestPartStore::joinedRowSavesSideBySide() {
    PartRun run((5 << 20) + 3);
    QCOMPARE(storeFileInParts(run.db.query, *run.writers, 4, run.path), Outcome::Finished);
    run.db.transaction.commit();
    run.db.query.open();
    run.db.query.refresh();
    run.db.query.fetchAll();
    QCOMPARE(run.db.query.rowCount(), 1);
    const BlobId id = *run.db.query.blobId(0, run.db.column(storedfile::file));
    QVERIFY(!BlobReader(run.db.transaction, id).info().stream);

    Lanes lanes(run.db.connection.params(), 3);
    std::mutex mutex;
    std::condition_variable laneWrote;
    int laneRanges = 0;
    bool waited = false;
    SideReads side{&lanes, run.db.query.value(0, run.db.column(storedfile::id)).toLongLong(),
                   (1 << 20) + 65535, 0};
    side.afterRange = [&](bool own) {
        std::unique_lock lock(mutex);
        if (!own) {
            ++laneRanges;
            laneWrote.notify_all();
            return;
        }
        // Once, and bounded only against hanging: a lane that never reads fails below.
        if (!std::exchange(waited, true))
            laneWrote.wait_for(lock, std::chrono::seconds(30), [&] { return laneRanges > 0; });
    };
    const QString saved = run.folder.file(QStringLiteral("saved.wav"));
    QCOMPARE(saveBlob(run.db.transaction, id, saved, {}, nullptr, Durability::Scratch, side),
             Outcome::Finished);
    QVERIFY(laneRanges > 0);
    QVERIFY(readFile(saved) == run.bytes);
}

void TestPartStore::rollbackLeavesNoRowNorParts() {
    PartRun run(3 << 20);
    run.db.store(QStringLiteral("small.wav"), randomBytes(1000, 2));
    QCOMPARE(storeFileInParts(run.db.query, *run.writers, 3, run.path), Outcome::Finished);
    run.db.transaction.rollback();
    QVERIFY(committedRows().isEmpty());
    QCOMPARE(partsLeft(), 0);
}

void TestPartStore::endedStoreLeavesNothing_data() {
    QTest::addColumn<QString>("how");
    // A stop in the middle of one part, while the others may have committed theirs.
    QTest::newRow("stopped") << QStringLiteral("stop");
    // The file shrinks under the store: one part finds its end early.
    QTest::newRow("file shrinks") << QStringLiteral("shrink");
}

void TestPartStore::endedStoreLeavesNothing() {
    QFETCH(QString, how);
    PartRun run(2 << 20);
    std::stop_source stop;
    std::atomic<bool> once{false};
    onPartWritten = [&](int part, qint64 written) {
        if (part != 1 || written < 3 * 65535 || once.exchange(true)) return;
        if (how == QLatin1String("stop"))
            stop.request_stop();
        else
            QVERIFY(QFile::resize(run.path, 65535));
    };
    if (how == QLatin1String("stop")) {
        QCOMPARE(storeFileInParts(run.db.query, *run.writers, 3, run.path, stop.get_token()),
                 Outcome::Cancelled);
    } else {
        try {
            storeFileInParts(run.db.query, *run.writers, 3, run.path);
            QFAIL("the store went on over a shrunk file");
        } catch (const Error& e) {
            QCOMPARE(e.kind(), Error::Kind::Changed);
        }
    }
    QVERIFY(!run.db.query.isInserting());
    run.db.transaction.commit();
    QVERIFY(committedRows().isEmpty());
    QCOMPARE(partsLeft(), 0);
}

// The parts of a program killed between storing and joining stay until the next open, which
// removes those whose window's attachment is gone and leaves a live program's alone.
void TestPartStore::killedStoreLeavesPartsTheNextOpenRemoves() {
    TempFolder folder;
    const int live = 1;
    Database alive; // a program still storing: its attachment holds a part
    alive.connection.connect();
    QVERIFY(parts::ensure(alive.connection));
    {
        Transaction t(alive.connection);
        t.executeImmediate(QStringLiteral("INSERT INTO TEST_PARTS (RUN_ID, PART_NO, OWNER) VALUES "
                                          "(1, 0, CURRENT_CONNECTION)"));
        t.commit();
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildMode), QStringLiteral("1"));
    quietChildLeakCheck(env);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(partsLeft(), 3 + live);

    Database next;
    next.connection.connect();
    parts::removeOrphans(next.connection);
    QCOMPARE(partsLeft(), live);
    QVERIFY(committedRows().isEmpty());
}

// Writers that cannot attach (here: to a database that is not there) fail the parts, not the
// store: the file goes over the window's own attachment, once.
void TestPartStore::unattachableWritersLeaveItToOneHandle() {
    PartRun run(1 << 20);
    QStringList params;
    for (const QString& p : run.db.connection.params())
        params << (p.startsWith(QLatin1String("PATH="))
                       ? QStringLiteral("PATH=") + run.folder.file("missing.fdb")
                       : p);
    Writers nowhere(params, 3);
    try {
        storeFileInParts(run.db.query, nowhere, 3, run.path);
        QFAIL("parts went over writers that cannot attach");
    } catch (const PartsFailed&) {
    }
    QVERIFY(!run.db.query.isInserting());
    std::optional<bool> allowed;
    QCOMPARE(storeFileByParts(run.db.query, nowhere, 3, run.path, allowed), Outcome::Finished);
    QCOMPARE(allowed, std::optional<bool>(true));
    run.db.transaction.commit();
    const auto rows = committedRows();
    QCOMPARE(rows.keys(), QStringList{QStringLiteral("big.wav")});
    QVERIFY(rows.first() == run.bytes);
    QCOMPARE(partsLeft(), 0);
    QVERIFY(!QFileInfo::exists(run.folder.file("missing.fdb")));
}

// Another login than the table's maker stages its parts in it too; one that may not stores as
// before, over one handle, and says so for the stores after.
void TestPartStore::anotherLogin_data() {
    QTest::addColumn<bool>("mayStage");
    QTest::newRow("may stage") << true;
    QTest::newRow("may not") << false;
}

void TestPartStore::anotherLogin() {
    QFETCH(bool, mayStage);
    TempFolder folder;
    {
        Database owner;
        owner.connection.connect();
        QVERIFY(parts::ensure(owner.connection));
        QStringList grants{"GRANT ALL ON TEST TO PUBLIC",
                           "GRANT USAGE ON GENERATOR TEST_ID_GEN TO PUBLIC"};
        // The parts table is its maker's: another login stages only where given the rights.
        if (mayStage) grants << "GRANT SELECT, INSERT, DELETE ON TEST_PARTS TO OTHER";
        for (const QString& sql : grants)
            owner.transaction.executeImmediate(sql);
        owner.transaction.commit();
    }
    Settings settings;
    settings.user = QStringLiteral("OTHER");
    Database other(settings);
    other.connection.connect();
    Writers writers(other.connection.params(), 3);
    const QByteArray bytes = randomBytes(1 << 20, 3);
    const QString path = makeFile(QStringLiteral("big.wav"), bytes);
    other.query.open();
    std::optional<bool> allowed;
    std::atomic<int> partSegments{0};
    onPartWritten = [&](int, qint64) { ++partSegments; };
    QCOMPARE(storeFileByParts(other.query, writers, 3, path, allowed), Outcome::Finished);
    QCOMPARE(allowed, std::optional<bool>(mayStage));
    // Found out before any byte goes to a part, and nothing of the others' parts is readable.
    QCOMPARE(partSegments.load() > 0, mayStage);
    if (!mayStage) {
        try {
            other.scalar(QStringLiteral("SELECT COUNT(*) FROM TEST_PARTS"));
            QFAIL("another login reads the parts");
        } catch (const Error& e) {
            QVERIFY2(parts::isNoRight(e), qPrintable(e.text()));
        }
    }
    other.transaction.commit();
    const auto rows = committedRows();
    QCOMPARE(rows.keys(), QStringList{QStringLiteral("big.wav")});
    QVERIFY(rows.first() == bytes);
    QCOMPARE(partsLeft(), 0);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // In the folder it was started in, the parent's test folder.
    if (!qgetenv(kChildMode).isEmpty()) return runChild();
    TestPartStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_partstore.moc"
