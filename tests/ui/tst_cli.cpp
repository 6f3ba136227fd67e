/*
 * Tests the program's command-line verbs end to end: each case runs the built program as a child
 * process in a fresh folder and checks its exit status, standard output and standard error, the
 * files it wrote, and the list that `list --long` prints afterwards. One table of cases runs on a
 * local database in verbs and, for its first part, on a database made fresh on the server fixture
 * in verbsOnServer, whose port, password and data folder come from the state file named by
 * BLOBINSERTS_SERVER_STATE. windowAndCommandShareADatabase runs a window in this process beside a
 * child on one file. lostCommitAnswer runs a verb in this process through a LinkCutter that breaks
 * the link at commit, then checks what the verb said against what the server holds.
 */
#include "TestSupport.h"
#include "WindowDriver.h"
#include "app/CommandLine.h"
#include "common/LinkCutter.h"
#include "db/Connection.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/TwoPhase.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <unistd.h>

// The program's verbs, run as a user runs them: the built program as a child process in a fresh
// folder, its engine's lock folder and root its own (set up by the program itself).

namespace {

// Bounds each wait on a child to two minutes, so a hung program fails its case instead of stalling
// the whole run.
constexpr int kHangGuardMs = 120000;

// status stays -1 when the program did not start, outlived the guard and was killed, or did not
// exit normally; otherwise it holds the exit code.
struct Ran {
    int status = -1;
    QByteArray out, err;
};

// One row of the server's state file: PID, PORT, PASSWORD, DATA.
QHash<QString, QString> serverState() {
    // Empty when the variable is unset or the file cannot be read, which the server tests take as
    // "no fixture" and skip.
    QHash<QString, QString> state;
    const QString path = qEnvironmentVariable("BLOBINSERTS_SERVER_STATE");
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return state;
    // Lines with no '=' or a leading '=' are dropped; the value is everything after the first '=',
    // so a password that holds '=' stays whole.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (const qsizetype eq = line.indexOf('='); eq > 0)
            state.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    return state;
}

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort() {
    // Port 0 lets the system choose a free port, which is closed again at once, so nothing listens
    // there afterwards unless another process takes it in between.
    QTcpServer probe;
    // Falls back to port 1 when no probe could listen.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 1;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The program with these arguments in the current folder; interruptAt: a text on standard
// error after which it gets SIGINT.
Ran runProgram(const QProcessEnvironment& env, const QStringList& args,
               const QByteArray& interruptAt = {}) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(BLOBINSERTS_PROGRAM, args);
    Ran ran;
    if (!program.waitForStarted()) return ran;
    if (!interruptAt.isEmpty()) {
        program.setReadChannel(QProcess::StandardError);
        // Reads standard error until the text appears; if the program ends first the loop stops
        // and the signal goes to no live process.
        while (!ran.err.contains(interruptAt) && program.state() == QProcess::Running) {
            program.waitForReadyRead(kHangGuardMs);
            ran.err += program.readAllStandardError();
        }
        // SIGINT goes straight to the process, as Ctrl+C would, not through QProcess::terminate.
        if (const qint64 pid = program.processId(); pid > 0) ::kill(pid_t(pid), SIGINT);
    }
    // A program that outlives the guard is killed and reaped; its status then stays -1.
    const bool finished = program.waitForFinished(kHangGuardMs);
    if (!finished) {
        program.kill();
        program.waitForFinished();
    }
    ran.out = program.readAllStandardOutput();
    // Appended, not assigned: with interruptAt the text read before the signal is already in err.
    ran.err += program.readAllStandardError();
    // A program that died of a signal reports no exit code; only a normal exit sets status.
    if (finished && program.exitStatus() == QProcess::NormalExit) ran.status = program.exitCode();
    return ran;
}

// What calls printed on this process's standard error.
QByteArray standardErrorOf(const std::function<void()>& calls) {
    QTemporaryFile file;
    if (!file.open()) return "cannot make a file for standard error";
    // Flushed before the switch so output buffered earlier does not end up in the file, and
    // flushed again after the calls so theirs does.
    std::fflush(stderr);
    // The original descriptor is kept, so standard error is put back after the calls even though
    // descriptor 2 pointed at the file meanwhile.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    calls();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Read from the start, since the calls' writes left the file's position at its end.
    file.seek(0);
    return file.readAll();
}

} // namespace

class TestCli : public QObject, public CaughtFeedback {
    Q_OBJECT
    QHash<QString, QString> m_server;
    // Keeps the folder of the latest server database alive; each createOnServer replaces it, which
    // removes the previous one.
    std::unique_ptr<QTemporaryDir> m_serverDir;

    // The environment of a child in the current folder: its own runtime folder, so that the
    // program makes its lock folder and engine root there; database, when given, names it.
    QProcessEnvironment childEnvironment(const QString& database) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        quietChildLeakCheck(env);
        // The engine's lock and root variables are dropped, so the child sets up its own under
        // XDG_RUNTIME_DIR instead of sharing this process's.
        env.remove("FIREBIRD_LOCK");
        env.remove("FIREBIRD");
        // Without display variables the child cannot reach a window system.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        const QString run = QDir::current().filePath("run");
        QDir().mkpath(run);
        // The run folder is left open to its owner only.
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", run);
        if (!database.isEmpty()) env.insert("BLOBINSERTS_DATABASE", database);
        if (!m_server.isEmpty() && database.startsWith("127.0.0.1/" + m_server.value("PORT"))) {
            env.insert("ISC_USER", "SYSDBA");
            env.insert("ISC_PASSWORD", m_server.value("PASSWORD"));
        }
        return env;
    }

    // A fresh database on the server, made with the program's creation script.
    QString createOnServer() {
        m_serverDir = std::make_unique<QTemporaryDir>(m_server.value("DATA") + "/cli-XXXXXX");
        if (!m_serverDir->isValid()) return {};
        const QString file = m_serverDir->filePath("x.fdb");
        const QString database = "127.0.0.1/" + m_server.value("PORT") + ':' + file;
        db::Connection connection;
        connection.setParams({"PATH=" + database, "USER NAME=SYSDBA",
                              "PASSWORD=" + m_server.value("PASSWORD"), "SERVER=localhost"});
        db::Transaction transaction(connection);
        db::Script script(connection, transaction);
        script.setText(db::Script::creationScript());
        // Any engine error is logged and an empty name returned, which the callers' QVERIFY turns
        // into a failure.
        try {
            script.execute();
            transaction.commit();
        } catch (const db::Error& e) {
            qWarning("%s", qPrintable(e.text()));
            return {};
        }
        return database;
    }

    void addCases(bool server);
    void runCase(const QString& database);

private slots:
    void initTestCase() { loadClient(); }
    void verbs_data() { addCases(false); }
    void verbs();
    void verbsOnServer_data() { addCases(true); }
    void verbsOnServer();
    void windowAndCommandShareADatabase();
    void lostCommitAnswer_data();
    void lostCommitAnswer();
};

// The cases, each in a fresh folder whose in/ holds a.mp3 (3,000 bytes), "c\nd.mp3" (500) and
// sub/b.wav (70,000): the commands run before it, its arguments, its exit status, its
// standard output (or the file that must equal it), a text its standard error holds (empty:
// none), the list afterwards as `list --long` prints it, and files it wrote (target=source).
void TestCli::addCases(bool server) {
    // before holds whole argument lists run in order; outFile, when not empty, names the file
    // standard output must equal; database "closed" stands for a port nothing listens on.
    QTest::addColumn<QList<QStringList>>("before");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("outFile");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("interruptAt");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("written");

    const QList<QStringList> none;
    const QList<QStringList> stored{{"store", "in"}};
    // The list as `list --long` prints it, ID, title and size separated by tabs, with the title's
    // newline printed as a backslash and n.
    const QString all = "1\ta.mp3\t3000\n2\tc\\nd.mp3\t500\n3\tb.wav\t70000\n";
    const QString nl = "c\nd.mp3";

    QTest::newRow("store a folder") << none << QStringList{"store", "in"} << 0 << ""
                                    << ""
                                    << ""
                                    << ""
                                    << "" << all << QStringList{};
    // The missing file fails the whole command: status 1 and an empty list afterwards, not even
    // a.mp3.
    QTest::newRow("store with a missing file stores nothing")
        << none << QStringList{"store", "in/a.mp3", "in/missing.mp3"} << 1 << ""
        << ""
        << "missing.mp3: no such file"
        << ""
        << ""
        << "" << QStringList{};
    // --keep-going still exits 1 for the missing file but keeps a.mp3, which takes ID 1.
    QTest::newRow("store --keep-going keeps the others")
        << none << QStringList{"store", "--keep-going", "in/missing.mp3", "in/a.mp3"} << 1 << ""
        << ""
        << "missing.mp3: no such file"
        << ""
        << ""
        << "1\ta.mp3\t3000\n"
        << QStringList{};
    QTest::newRow("list escapes a newline")
        << stored << QStringList{"list"} << 0 << "1\ta.mp3\n2\tc\\nd.mp3\n3\tb.wav\n"
        << ""
        << ""
        << ""
        << "" << all << QStringList{};
    QTest::newRow("list --filter")
        << stored << QStringList{"list", "--filter", "A.MP"} << 0 << "1\ta.mp3\n"
        << ""
        << ""
        << ""
        << "" << all << QStringList{};
    QTest::newRow("save by title") << stored << QStringList{"save", "a.mp3"} << 0 << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "" << all << QStringList{"a.mp3=in/a.mp3"};
    QTest::newRow("save a title with a newline")
        << stored << QStringList{"save", nl, "-o", "out.mp3"} << 0 << ""
        << ""
        << ""
        << ""
        << "" << all << QStringList{"out.mp3=in/" + nl};
    // outFile compares the bytes on standard output with b.wav's, all 70,000 of them.
    QTest::newRow("save by ID to standard output")
        << stored << QStringList{"save", "3", "-o", "-"} << 0 << ""
        << "in/sub/b.wav"
        << ""
        << ""
        << "" << all << QStringList{};
    QTest::newRow("save of a missing row") << stored << QStringList{"save", "99"} << 1 << ""
                                           << ""
                                           << "No stored file has the ID "
                                           << ""
                                           << "" << all << QStringList{};
    // The 201 x's match neither an ID nor a stored title, and the message names both.
    QTest::newRow("save of a title longer than any")
        << stored << QStringList{"save", QString(201, 'x')} << 1 << ""
        << ""
        << "No stored file has the ID or title x"
        << ""
        << "" << all << QStringList{};
    // The same file stored twice gives two rows of one title, so the title alone cannot choose
    // between IDs 1 and 2.
    QTest::newRow("save of a title on two rows names both")
        << QList<QStringList>{{"store", "in/a.mp3"}, {"store", "in/a.mp3"}}
        << QStringList{"save", "a.mp3"} << 1 << ""
        << ""
        << "IDs 1, 2"
        << ""
        << ""
        << "1\ta.mp3\t3000\n2\ta.mp3\t3000\n"
        << QStringList{};
    QTest::newRow("export all") << stored << QStringList{"export", "ex"} << 0 << ""
                                << ""
                                << ""
                                << ""
                                << "" << all
                                << QStringList{"ex/a.mp3=in/a.mp3", "ex/" + nl + "=in/" + nl,
                                               "ex/b.wav=in/sub/b.wav"};
    // Before it: export 3 writes ex/b.wav from sub/b.wav and row 1 is renamed b.wav; exporting row
    // 1 then finds ex/b.wav and leaves it alone, so it still equals sub/b.wav.
    QTest::newRow("export leaves a file there alone")
        << QList<QStringList>{{"store", "in"}, {"export", "ex", "3"}, {"rename", "1", "b.wav"}}
        << QStringList{"export", "ex", "1"} << 0 << ""
        << ""
        << "left alone"
        << ""
        << ""
        << "1\tb.wav\t3000\n2\tc\\nd.mp3\t500\n3\tb.wav\t70000\n"
        << QStringList{"ex/b.wav=in/sub/b.wav"};
    // The same setup with --replace: ex/b.wav now holds a.mp3's bytes.
    QTest::newRow("export --replace")
        << QList<QStringList>{{"store", "in"}, {"export", "ex", "3"}, {"rename", "1", "b.wav"}}
        << QStringList{"export", "--replace", "ex", "1"} << 0 << ""
        << ""
        << ""
        << ""
        << ""
        << "1\tb.wav\t3000\n2\tc\\nd.mp3\t500\n3\tb.wav\t70000\n"
        << QStringList{"ex/b.wav=in/a.mp3"};
    QTest::newRow("delete") << stored << QStringList{"delete", "1", "3"} << 0 << ""
                            << ""
                            << ""
                            << ""
                            << ""
                            << "2\tc\\nd.mp3\t500\n"
                            << QStringList{};
    // ID 9 is missing, so row 1 is not deleted either.
    QTest::newRow("delete with a missing row deletes nothing")
        << stored << QStringList{"delete", "1", "9"} << 1 << ""
        << ""
        << "No stored file has ID 9"
        << ""
        << "" << all << QStringList{};
    // The trailing blanks are dropped and the tab is kept, printed by the list as a backslash and
    // t.
    QTest::newRow("rename") << stored << QStringList{"rename", "2", "x\ty  "} << 0 << ""
                            << ""
                            << ""
                            << ""
                            << ""
                            << "1\ta.mp3\t3000\n2\tx\\ty\t500\n3\tb.wav\t70000\n"
                            << QStringList{};
    QTest::newRow("rename to blanks is refused")
        << stored << QStringList{"rename", "2", "  "} << 1 << ""
        << ""
        << "A stored file's title cannot be empty"
        << ""
        << "" << all << QStringList{};
    // Past this point the rows run only in verbs.
    if (server) return;

    QTest::newRow("version") << none << QStringList{"--version"} << 0
                             << "blobinserts " BLOBINSERTS_VERSION "\n"
                             << ""
                             << ""
                             << ""
                             << ""
                             << "" << QStringList{};
    QTest::newRow("unknown verb") << none << QStringList{"frobnicate"} << 2 << ""
                                  << ""
                                  << "unknown command frobnicate"
                                  << ""
                                  << ""
                                  << "" << QStringList{};
    QTest::newRow("unknown option") << none << QStringList{"list", "--frob"} << 2 << ""
                                    << ""
                                    << "--help"
                                    << ""
                                    << ""
                                    << "" << QStringList{};
    QTest::newRow("missing argument") << none << QStringList{"rename", "1"} << 2 << ""
                                      << ""
                                      << "--help"
                                      << ""
                                      << ""
                                      << "" << QStringList{};
    // Checked before the database is opened, as any other usage error.
    for (const QStringList& args :
         {QStringList{"delete", "1", "abc"}, QStringList{"export", "ex", "2x"},
          QStringList{"rename", "0", "t"}})
        QTest::addRow("%s with a bad ID", qPrintable(args.first()))
            << none << args << 2 << ""
            << ""
            << "not an ID: " + args.at(args.size() - (args.first() == "rename" ? 2 : 1)) << ""
            << ""
            << "" << QStringList{};
    // -v makes the program print "storing " before it stores; the SIGINT sent after that text must
    // leave only the a.mp3 stored before, and the exit code is 128 plus the signal's number.
    QTest::newRow("Ctrl+C during a store stores nothing")
        << QList<QStringList>{{"store", "in/a.mp3"}} << QStringList{"-v", "store", "big.wav"}
        << 128 + SIGINT << ""
        << ""
        << ""
        << "storing "
        << ""
        << "1\ta.mp3\t3000\n"
        << QStringList{};
    // "closed" becomes a database on a port nothing listens on; the list afterwards is skipped for
    // it.
    QTest::newRow("server not there") << none << QStringList{"list"} << 1 << ""
                                      << ""
                                      << "ISC ERROR CODE:"
                                      << ""
                                      << "closed"
                                      << "" << QStringList{};
}

void TestCli::runCase(const QString& serverDatabase) {
    QFETCH(QList<QStringList>, before);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, outFile);
    QFETCH(QString, err);
    QFETCH(QString, interruptAt);
    QFETCH(QString, database);
    QFETCH(QString, after);
    QFETCH(QStringList, written);

    TempFolder folder;
    // Inputs are written by relative path, in the folder the child also starts in.
    QDir().mkpath("in/sub");
    writeFile("in/a.mp3", randomBytes(3000, 1));
    writeFile("in/c\nd.mp3", randomBytes(500, 3));
    writeFile("in/sub/b.wav", randomBytes(70000, 2));
    // One GiB with no data written: it needs no time to make, yet storing it takes long enough for
    // the signal to arrive during the store.
    if (!interruptAt.isEmpty()) {
        // Sparse: read at once, and long enough to store that the signal comes during it.
        QFile big("big.wav");
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 30));
    }
    if (database == "closed") database = QStringLiteral("127.0.0.1/%1:x.fdb").arg(closedPort());
    // On the server every case uses the fresh database, whatever its row names.
    if (!serverDatabase.isEmpty()) database = serverDatabase;
    const QProcessEnvironment env = childEnvironment(database);

    // Each earlier command must succeed; otherwise the case's own result would mean nothing.
    for (const QStringList& command : before) {
        const Ran ran = runProgram(env, command);
        QVERIFY2(ran.status == 0, ran.err.constData());
    }
    const Ran ran = runProgram(env, args, interruptAt.toUtf8());
    QVERIFY2(ran.status == status, qPrintable(QStringLiteral("exit %1, stderr: %2")
                                                  .arg(ran.status)
                                                  .arg(QString::fromLocal8Bit(ran.err))));
    if (outFile.isEmpty())
        QCOMPARE(QString::fromUtf8(ran.out), out);
    else
        QVERIFY(ran.out == readFile(outFile));
    // An empty err means standard error stays empty, except in interrupted cases, whose -v lines
    // are expected there.
    if (err.isEmpty())
        QVERIFY2(ran.err.isEmpty() || !interruptAt.isEmpty(), ran.err.constData());
    else
        QVERIFY2(ran.err.contains(err.toUtf8()), ran.err.constData());
    // Split at the first '=': "ex/b.wav=in/sub/b.wav" is checked as ex/b.wav holding the same
    // bytes as in/sub/b.wav.
    for (const QString& pair : written) {
        const QString target = pair.section('=', 0, 0), source = pair.section('=', 1);
        QVERIFY2(QFileInfo::exists(target), qPrintable(target));
        QVERIFY2(readFile(target) == readFile(source), qPrintable(target));
    }
    // Nothing beside a saved file: what was written beside it went.
    if (args.first() == "save")
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden).filter(".mp3").size(),
                 written.size());
    if (database.startsWith("127.0.0.1/") && serverDatabase.isEmpty()) return;
    const Ran listed = runProgram(env, {"list", "--long"});
    QVERIFY2(listed.status == 0, listed.err.constData());
    QCOMPARE(QString::fromUtf8(listed.out), after);
}

void TestCli::verbs() {
    runCase({});
}

// The state is read here, not in initTestCase, so that verbs runs with m_server empty and its
// children get no credentials.
void TestCli::verbsOnServer() {
    m_server = serverState();
    if (m_server.value("PORT").isEmpty()) QSKIP("needs the server fixture: run through ctest");
    const QString database = createOnServer();
    QVERIFY(!database.isEmpty());
    runCase(database);
}

// A window and commands on one local test.gdb at once: the window sees the command's rows on
// Refresh, the command sees what the window committed.
void TestCli::windowAndCommandShareADatabase() {
    // The window in this process and the child must use one engine root, or they would not share
    // the database file safely; skipped otherwise.
    if (qEnvironmentVariable("FIREBIRD") != db::Client::sharedEngineRoot() ||
        db::Client::sharedEngineRoot().isEmpty())
        QSKIP("the engine does not run on the program's shared root");
    TempFolder folder;
    writeFile("a.mp3", randomBytes(4000, 5));
    writeFile("b.wav", randomBytes(9000, 6));
    auto w = makeWindow();
    openList(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    store(*w, folder.file("a.mp3"));
    // Committed so that the child, in its own process, sees a.mp3 and gives b.wav the next ID.
    w->IB_Transaction.commit();

    // The child shares this process's lock folder and engine root.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Unlike childEnvironment, the lock and root variables are kept here.
    quietChildLeakCheck(env);
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    Ran ran = runProgram(env, {"store", "b.wav"});
    QVERIFY2(ran.status == 0, ran.err.constData());
    // Refresh must bring in the child's row; the window does not see it otherwise.
    w->refreshList();
    waitIdle(*w);
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.wav"}));
    QVERIFY(storedBytes(*w, rowTitled(*w, "b.wav")) == readFile("b.wav"));

    ran = runProgram(env, {"list"});
    QVERIFY2(ran.status == 0, ran.err.constData());
    QCOMPARE(QString::fromUtf8(ran.out), "1\ta.mp3\n2\tb.wav\n");
    clickClose(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestCli::lostCommitAnswer_data() {
    QTest::addColumn<QStringList>("args");
    // answer: the server commits and its answer is lost; request: the link goes before the
    // commit reaches the server; unreachable: the answer is lost and no new link is let through.
    QTest::addColumn<QString>("cut");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("after");

    const QString all = "1\ta.mp3\t3000\n2\tc\\nd.mp3\t500\n3\tb.wav\t70000\n";
    const QString added = all + "4\tnew.wav\t1000\n";
    // "answer": the server commits, its reply never arrives, and the verb learns over a new
    // connection that the row was kept, so it exits 0 with row 4 added.
    QTest::newRow("store kept") << QStringList{"store", "new.wav"} << "answer" << 0
                                << "The connection to the server was lost after the commit; this "
                                   "stored file was kept:\n  new.wav\n"
                                << added;
    // "request": the link goes before the commit reaches the server, so nothing was added and the
    // status is 1.
    QTest::newRow("store not kept")
        << QStringList{"store", "new.wav"} << "request" << 1
        << "The connection to the server was lost; this stored file was not kept:\n  new.wav\n"
        << all;
    // The server did commit it; nobody could ask.
    QTest::newRow("store cannot be told")
        << QStringList{"store", "new.wav"} << "unreachable" << 1
        << "whether this stored file was kept cannot be told:\n  new.wav\n"
        << added;
    QTest::newRow("delete kept") << QStringList{"delete", "1", "3"} << "answer" << 0
                                 << "these 2 deletions were kept:\n  a.mp3 (deleted)\n  b.wav "
                                    "(deleted)\n"
                                 << "2\tc\\nd.mp3\t500\n";
    QTest::newRow("rename not kept") << QStringList{"rename", "2", "x"} << "request" << 1
                                     << "this rename was not kept:\n  c\\nd.mp3 (renamed to x)\n"
                                     << all;
}

// The link breaks at the verb's commit: the verb asks the server over a new connection what
// became of it, and says so as the window does, its status 0 only when the server kept it.
void TestCli::lostCommitAnswer() {
    QFETCH(QStringList, args);
    QFETCH(QString, cut);
    QFETCH(int, status);
    QFETCH(QString, err);
    QFETCH(QString, after);
    m_server = serverState();
    if (m_server.value("PORT").isEmpty()) QSKIP("needs the server fixture: run through ctest");
    // The cutter listens on a port of its own and passes traffic on to the server's; port() is 0
    // when it cannot listen.
    LinkCutter link(quint16(m_server.value("PORT").toUInt()));
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    const QString database = createOnServer();
    QVERIFY(!database.isEmpty());
    TempFolder folder;
    QDir().mkpath("in/sub");
    writeFile("in/a.mp3", randomBytes(3000, 1));
    writeFile("in/c\nd.mp3", randomBytes(500, 3));
    writeFile("in/sub/b.wav", randomBytes(70000, 2));
    writeFile("new.wav", randomBytes(1000, 4));
    const QProcessEnvironment env = childEnvironment(database);
    // The setup store goes straight to the server's port, past the cutter, so no cut can touch it.
    const Ran stored = runProgram(env, {"store", "in"});
    QVERIFY2(stored.status == 0, stored.err.constData());

    db::Settings settings;
    settings.password = m_server.value("PASSWORD");
    settings.database = database;
    settings.database.replace("127.0.0.1/" + m_server.value("PORT"),
                              "127.0.0.1/" + QString::number(link.port()));
    // Builds an argument vector as main would get it, program name first; argv owns the bytes the
    // pointers point into, so it must outlive the parse.
    QByteArrayList argv{"blobinserts"};
    for (const QString& arg : args)
        argv << arg.toLocal8Bit();
    std::vector<char*> pointers;
    for (QByteArray& arg : argv)
        pointers.push_back(arg.data());
    const cli::Request request = cli::parse(int(pointers.size()), pointers.data());
    QVERIFY(request.kind == cli::Request::Kind::Verb);
    // Runs when the hook is called with answered false and does nothing otherwise: "request" cuts
    // every link, and the others drop the next answer, "unreachable" also refusing any new
    // connection.
    db::onDecidingCommit = [&](bool answered) {
        if (answered) return;
        if (cut == "request") {
            link.cutAll();
            return;
        }
        link.dropNextAnswer();
        link.setRefusing(cut == "unreachable");
    };
    int ran = -1;
    // The verb runs in this process, so its messages are caught from this process's own standard
    // error.
    const QByteArray printed = standardErrorOf([&] { ran = cli::runHere(request, settings); });
    // Cleared so that no later code goes on cutting links.
    db::onDecidingCommit = {};
    // At least one cut shows the hook did fire during the commit, so the case tested what it
    // names.
    QVERIFY(link.cuts() > 0);
    // What the server holds, then what the verb said of it.
    const Ran listed = runProgram(env, {"list", "--long"});
    QVERIFY2(listed.status == 0, listed.err.constData());
    QCOMPARE(QString::fromUtf8(listed.out), after);
    QVERIFY2(ran == status, printed.constData());
    // The verb's account of the commit must be the last thing it printed.
    QVERIFY2(printed.endsWith(err.toUtf8()), printed.constData());
}

QTEST_MAIN(TestCli)
#include "tst_cli.moc"
