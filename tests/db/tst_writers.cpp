// Files stored side by side over extra attachments, against real embedded databases: the rows
// stay unseen by everyone else until they are committed together with the window's own, and a
// failure anywhere, or a program killed on the way, commits nothing of them.
#include "TestSupport.h"
#include "db/DatabaseFixture.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Writers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <limits>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace db;
using fixture::Database;

namespace {

const char kChildMode[] = "BLOBINSERTS_WRITERS_CHILD";

// Files a.wav, b.mp3, c.wav, d.mp3 (empty) and e.wav in files/, of the sizes given.
QStringList makeFiles(const std::vector<qint64>& sizes) {
    QDir().mkpath(QStringLiteral("files"));
    QStringList paths;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const QString name = QString(QChar(u'a' + int(i))) +
                             (i % 2 ? QStringLiteral(".mp3") : QStringLiteral(".wav"));
        const QString path = QDir::current().filePath(QStringLiteral("files/") + name);
        writeFile(path, randomBytes(sizes[i], quint32(i + 1)));
        paths << path;
    }
    return paths;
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

// Another program ends every attachment to the database but own's and its own.
void endAttachmentsBut(int own) {
    Database killer;
    killer.transaction.executeImmediate(
        QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                       "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$ATTACHMENT_ID <> %1")
            .arg(own));
    killer.transaction.commit();
}

int limboCount() {
    Database view;
    const int n = view.scalar(
        QStringLiteral("SELECT COUNT(*) FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1"));
    view.transaction.commit();
    return n;
}

// The child's side of killedProgramCommitsNothing: stores the files over three writers and
// the window's own row, then goes as far as its mode says and is killed there.
int runChild(const QByteArray& mode) {
    db::Client::useUserLockFolder();
    if (!db::Client::load()) return 3;
    Database db;
    db.connection.connect();
    db.store(QStringLiteral("own.wav"), randomBytes(70000, 99));
    Writers writers(db.connection.params(), 3);
    const QStringList files = makeFiles({3 << 20, 2 << 20, 3 << 20});
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    if (mode == "midrun") {
        Progress progress;
        std::thread killer([&] {
            while (progress.done.load() < (1 << 20))
                std::this_thread::yield();
            ::kill(::getpid(), SIGKILL);
        });
        storeFilesSideBySide(writers, files, {}, &progress, failures, stored);
        killer.join();
        return 4; // not reached
    }
    storeFilesSideBySide(writers, files, {}, nullptr, failures, stored);
    const QByteArray note = prepareTogether(db.transaction, writers);
    if (mode == "decided") db.transaction.commit();
    ::kill(::getpid(), SIGKILL);
    return 4;
}

// The window's own row, then five files and a missing one among them stored side by side over
// more writers than files, so that some store nothing.
struct SideRun {
    TempFolder folder;
    Database db;
    QStringList files;
    std::unique_ptr<Writers> writers;
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    Progress progress;
    Outcome outcome = Outcome::Cancelled;

    SideRun() {
        db.store(QStringLiteral("own.wav"), randomBytes(100000, 42));
        files = makeFiles({3 * 65535 + 17, 1 << 20, 5, 0, 700000});
        files.insert(2, QDir::current().filePath(QStringLiteral("files/missing.wav")));
        writers = std::make_unique<Writers>(db.connection.params(), 8);
        outcome = storeFilesSideBySide(*writers, files, {}, &progress, failures, stored);
    }
    // The run got as far as the case needs; runReportsEachFile says what went wrong if not.
    bool ready() const { return !QTest::currentTestFailed() && outcome == Outcome::Finished; }
};

} // namespace

class TestWriters : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void runReportsEachFile();
    void idleWriterHoldsNoTransaction();
    void writersListTheirOwnRows();
    void writersFilterTheirRows();
    void storedUnseenUntilCommitted();
    void commitKeepsEveryFile();
    void rollbackKeepsNothing();
    void failedPrepareCommitsNothing();
    void killedProgramCommitsNothing_data();
    void killedProgramCommitsNothing();
    void settlingLeavesALiveProgramAlone();
    void writerLostAfterTheDecisionStillCommits();
    void stopKeepsTheFinishedFiles();
};

// Each case checks one thing of the same run.
void TestWriters::runReportsEachFile() {
    SideRun run;
    QCOMPARE(run.outcome, Outcome::Finished);
    QCOMPARE(run.failures.size(), size_t(1));
    QCOMPARE(run.failures[0].path, run.files[2]);
    QCOMPARE(run.failures[0].error.kind(), Error::Kind::CannotOpen);
    QCOMPARE(run.stored, (std::vector<bool>{true, true, false, true, true, true}));
    QCOMPARE(run.progress.done.load(), run.progress.total.load());
}

void TestWriters::idleWriterHoldsNoTransaction() {
    SideRun run;
    QVERIFY(run.ready());
    const Writers::Use use(*run.writers);
    for (int i = 0; i < run.writers->count(); ++i)
        QCOMPARE(run.writers->transaction(i).isActive(), run.writers->holdsRows(i));
}

// In the order stored, each with the writer that holds it.
void TestWriters::writersListTheirOwnRows() {
    SideRun run;
    QVERIFY(run.ready());
    const Writers::Use use(*run.writers);
    std::vector<int> owners;
    const TitleRows rows = run.writers->rows({}, owners);
    QCOMPARE(rows.size(), 5);
    QStringList titles;
    for (int r = 0; r < rows.size(); ++r) {
        titles << rows.title(r);
        if (r > 0) QVERIFY(rows.id(r) > rows.id(r - 1));
        QVERIFY(owners[size_t(r)] >= 0 && owners[size_t(r)] < run.writers->count());
    }
    titles.sort();
    QCOMPARE(titles, (QStringList{"a.wav", "b.mp3", "c.wav", "d.mp3", "e.wav"}));
}

void TestWriters::writersFilterTheirRows() {
    SideRun run;
    QVERIFY(run.ready());
    const Writers::Use use(*run.writers);
    std::vector<int> owners;
    QCOMPARE(run.writers->rows(QStringLiteral("MP3"), owners).size(), 2);
    QCOMPARE(run.writers->countRows(QStringLiteral(".WAV")), qint64(3));
    QCOMPARE(run.writers->countRows({}), qint64(5));
}

// Nobody else sees the writers' rows, nor the window's own.
void TestWriters::storedUnseenUntilCommitted() {
    SideRun run;
    QVERIFY(run.ready());
    QVERIFY(committedRows().isEmpty());
}

void TestWriters::commitKeepsEveryFile() {
    SideRun run;
    QVERIFY(run.ready());
    commitTogether(run.db.transaction, run.writers.get());
    const auto rows = committedRows();
    QCOMPARE(rows.size(), 6);
    for (int i : {0, 1, 3, 4, 5})
        QVERIFY(rows.value(QFileInfo(run.files[i]).fileName()) == readFile(run.files[i]));
    QVERIFY(rows.value(QStringLiteral("own.wav")) == randomBytes(100000, 42));
    QVERIFY(!run.writers->holdsRows());
    QCOMPARE(limboCount(), 0);
}

void TestWriters::rollbackKeepsNothing() {
    SideRun run;
    QVERIFY(run.ready());
    run.db.transaction.rollback();
    {
        const Writers::Use use(*run.writers);
        run.writers->rollback();
    }
    QVERIFY(committedRows().isEmpty());
    QVERIFY(!run.writers->holdsRows());
    QCOMPARE(limboCount(), 0);
}

void TestWriters::failedPrepareCommitsNothing() {
    TempFolder folder;
    Database db;
    db.store(QStringLiteral("own.wav"), randomBytes(1000, 1));
    const QStringList files = makeFiles({200000, 300000, 100000});
    Writers writers(db.connection.params(), 3);
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    QCOMPARE(storeFilesSideBySide(writers, files, {}, nullptr, failures, stored),
             Outcome::Finished);
    // Another program ends the writers' attachments: their part of the commit fails.
    const int own = db.scalar(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
    endAttachmentsBut(own);
    bool failed = false;
    try {
        commitTogether(db.transaction, &writers);
    } catch (const Error& e) {
        failed = true;
        QVERIFY2(e.isConnectionLost(), qPrintable(e.text()));
    }
    QVERIFY(failed);
    QVERIFY(!db.transaction.isActive());
    QVERIFY(committedRows().isEmpty());
    QCOMPARE(limboCount(), 0);
}

void TestWriters::killedProgramCommitsNothing_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("limbo"); // at most
    QTest::addColumn<int>("committed");
    // Killed while the files are sent: the engine undoes every attachment's part.
    QTest::newRow("mid-run") << QByteArray("midrun") << 0 << 0;
    // Killed with the writers' parts prepared, before the deciding commit: settled by rolling
    // back. The window's own part is never prepared: the engine undid it.
    QTest::newRow("prepared") << QByteArray("prepared") << 3 << 0;
    // Killed once the deciding part was committed: the rest is committed when settled.
    QTest::newRow("decided") << QByteArray("decided") << 3 << 4;
}

void TestWriters::killedProgramCommitsNothing() {
    QFETCH(QByteArray, mode);
    QFETCH(int, limbo);
    QFETCH(int, committed);
    TempFolder folder;
    {
        Database db; // created here, then let go of: the child attaches on its own
        db.connection.connect();
        db.connection.disconnect();
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildMode), QString::fromLatin1(mode));
    quietChildLeakCheck(env);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // One part per writer that took a file: a writer may take two while another attaches.
    const int waiting = limboCount();
    QVERIFY2(limbo ? waiting >= 1 && waiting <= limbo : waiting == 0,
             qPrintable(QString::number(waiting)));
    {
        Database db;
        db.connection.connect();
        QCOMPARE(settleLimbo(db.connection), waiting);
        // Nothing is left for a second settling.
        QCOMPARE(settleLimbo(db.connection), 0);
    }
    QCOMPARE(limboCount(), 0);
    // What settling goes by: the engine keeps a rolled-back part's record, marked, and erases a
    // committed one's.
    {
        Database view;
        QCOMPARE(view.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$TRANSACTIONS WHERE "
                                            "RDB$TRANSACTION_STATE = 3")),
                 committed ? 0 : waiting);
        view.transaction.commit();
    }
    const auto rows = committedRows();
    QCOMPARE(int(rows.size()), committed);
    if (committed) {
        QVERIFY(rows.value(QStringLiteral("own.wav")) == randomBytes(70000, 99));
        QVERIFY(rows.value(QStringLiteral("b.mp3")) == randomBytes(2 << 20, 2));
    }
}

void TestWriters::settlingLeavesALiveProgramAlone() {
    TempFolder folder;
    Database db;
    db.connection.connect();
    const QStringList files = makeFiles({100000, 100000});
    Writers writers(db.connection.params(), 2);
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    QCOMPARE(storeFilesSideBySide(writers, files, {}, nullptr, failures, stored),
             Outcome::Finished);
    const QByteArray note = prepareTogether(db.transaction, writers);
    // Between the two phases another program connects: the parts are the living owner's.
    {
        Database other;
        other.connection.connect();
        QCOMPARE(settleLimbo(other.connection), 0);
        // Its list reads on past the rows that wait.
        other.query.open();
        other.query.fetchAll();
        QCOMPARE(other.query.rowCount(), 0);
    }
    commitPrepared(db.transaction, writers, note);
    QCOMPARE(committedRows().size(), 2);
    QCOMPARE(limboCount(), 0);
}

// Main's part is committed, then a writer's attachment ends before its own commit: the decision
// stands, and that part is committed through main's attachment at once.
void TestWriters::writerLostAfterTheDecisionStillCommits() {
    TempFolder folder;
    Database db;
    db.store(QStringLiteral("own.wav"), randomBytes(3000, 5));
    const QStringList files = makeFiles({150000, 250000});
    Writers writers(db.connection.params(), 2);
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    QCOMPARE(storeFilesSideBySide(writers, files, {}, nullptr, failures, stored),
             Outcome::Finished);
    const int own = db.scalar(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
    const QByteArray note = prepareTogether(db.transaction, writers);
    endAttachmentsBut(own);
    commitPrepared(db.transaction, writers, note);
    QCOMPARE(limboCount(), 0);
    const auto rows = committedRows();
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows.value(QStringLiteral("b.mp3")) == readFile(files[1]));
}

// A stop ends the files under way and keeps those finished, whichever writer stored them.
void TestWriters::stopKeepsTheFinishedFiles() {
    TempFolder folder;
    Database db;
    db.connection.connect();
    const QStringList files = makeFiles({10000, 48 << 20, 20000});
    Writers writers(db.connection.params(), 3);
    std::vector<StoreFailure> failures;
    std::vector<bool> stored;
    Progress progress;
    std::stop_source stop;
    std::thread stopper([&] {
        while (progress.done.load() < 30000 + (1 << 20))
            std::this_thread::yield();
        stop.request_stop();
    });
    const Outcome outcome =
        storeFilesSideBySide(writers, files, stop.get_token(), &progress, failures, stored);
    stop.request_stop();
    progress.done = std::numeric_limits<qint64>::max(); // the stopper ends either way
    stopper.join();
    if (outcome == Outcome::Finished) QSKIP("the big file was stored before the stop");
    QCOMPARE(outcome, Outcome::Cancelled);
    QVERIFY(failures.empty());
    QCOMPARE(stored, (std::vector<bool>{true, false, true}));
    const Writers::Use use(writers);
    std::vector<int> owners;
    const TitleRows rows = writers.rows({}, owners);
    QStringList titles;
    for (int r = 0; r < rows.size(); ++r)
        titles << rows.title(r);
    titles.sort();
    QCOMPARE(titles, (QStringList{"a.wav", "c.wav"}));
}

int main(int argc, char** argv) {
    const QByteArray mode = qgetenv(kChildMode);
    if (!mode.isEmpty()) {
        // In the folder it was started in, the parent's test folder.
        QCoreApplication app(argc, argv);
        return runChild(mode);
    }
    QCoreApplication app(argc, argv);
    TestWriters test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_writers.moc"
