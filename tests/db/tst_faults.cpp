#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/NormalUser.h"
#include "common/SilentListener.h"
#include "db/Blob.h"
#include "db/Settings.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/JobController.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMap>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace row = db::storedfile;

namespace {

constexpr int kHangGuardMs = 300000; // only stops a hung child; nothing is timed

QString childFolder() {
    return qEnvironmentVariable("BLOBINSERTS_CHILD_FOLDER");
}

// The engine opens database files without close-on-exec: a child would inherit the descriptor,
// and with it the parent's exclusive lock, for as long as it runs. A second instance started
// apart from the first inherits nothing.
void keepFilesFromChildren() {
    const QStringList fds = QDir("/proc/self/fd").entryList(QDir::Files | QDir::System);
    for (const QString& name : fds)
        if (const int fd = name.toInt(); fd > 2)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Starts this binary's `slot` as a child working in `folder`, its engine's locks in
// `lockFolder` when given (else in ours), its engine's root `engineRoot` when given (else
// ours); as the normal user when asked, with `lockFolder` as its home.
void startChild(QProcess& child, const QString& slot, const QString& folder,
                const QString& lockFolder = {}, bool normalUser = false,
                const QString& engineRoot = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BLOBINSERTS_CHILD_FOLDER", folder);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!lockFolder.isEmpty()) env.insert("FIREBIRD_LOCK", lockFolder);
    if (!engineRoot.isEmpty()) env.insert("FIREBIRD", engineRoot);
    child.setProcessChannelMode(QProcess::MergedChannels);
    keepFilesFromChildren();
    if (normalUser) {
        normaluser::start(child, QCoreApplication::applicationFilePath(), {slot}, env, lockFolder);
    } else {
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {slot});
    }
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
}

// The child's next line starting with `marker`, or empty once it ended without one. All output
// read goes to `log` for failure messages.
QByteArray awaitLine(QProcess& child, const QByteArray& marker, QByteArray& log) {
    for (;;) {
        const bool more = child.waitForReadyRead(kHangGuardMs);
        while (child.canReadLine() || (!more && child.bytesAvailable())) {
            const QByteArray line = child.readLine();
            log += line;
            if (line.startsWith(marker)) return line.trimmed();
        }
        if (!more) return {};
    }
}

// What the child printed after `marker` and a blank, line by line, in order.
QStringList markedLines(const QByteArray& log, const QByteArray& marker) {
    QStringList lines;
    for (const QByteArray& line : log.split('\n'))
        if (line.startsWith(marker + ' '))
            lines << QString::fromUtf8(line.mid(marker.size() + 1).trimmed());
    return lines;
}

// Every error box line the child printed, in order.
QStringList errorLines(const QByteArray& log) {
    return markedLines(log, "@@error");
}

void finishChild(QProcess& child, QByteArray& log) {
    const bool finished = child.waitForFinished(kHangGuardMs);
    log += child.readAll();
    QVERIFY2(finished, log.constData());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, log.constData());
}

// What gfix's full validation finds to repair; empty when nothing. Orphan pages, allocated by a
// store that never committed, are only warnings: lost space, not damage.
QString validationErrors(const QString& database) {
    const QString gfix = QStandardPaths::findExecutable("gfix");
    if (gfix.isEmpty()) return "gfix is missing (Debian package firebird3.0-utils)";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(gfix, {"-v", "-full", "-user", "SYSDBA", database});
    if (!p.waitForFinished(kHangGuardMs)) return "gfix did not finish";
    QStringList found;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        found << QStringLiteral("gfix exit %1").arg(p.exitCode());
    static const QRegularExpression warnings("^Number of .* warnings\\s*:\\s*\\d+$");
    for (const QString& raw : QString::fromLocal8Bit(p.readAll()).split('\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line == "Summary of validation errors" ||
            warnings.match(line).hasMatch())
            continue;
        found << line;
    }
    return found.join('\n');
}

// Whether the process has the file open: the engine keeps its database open while attached.
bool holdsOpen(qint64 pid, const QString& file) {
    const QString target = QFileInfo(file).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
        if (!target.isEmpty() && QFileInfo(fds.filePath(fd)).symLinkTarget() == target) return true;
    return false;
}

// Starts the program itself in folder, without a session runtime folder.
void startProgram(QProcess& program, const QString& folder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("XDG_RUNTIME_DIR");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder);
    program.setProcessChannelMode(QProcess::MergedChannels);
    keepFilesFromChildren();
    program.start(BLOBINSERTS_PROGRAM, QStringList());
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

void printErrors(const QStringList& errors) {
    for (QString e : errors)
        printf("@@error %s\n", qPrintable(e.replace("\r\n", " | ")));
    fflush(stdout);
}

// Whether the window takes a file dragged onto it.
bool takesDrop(TfrmSonacrate& w, const QString& file) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&w, &enter);
    return enter.isAccepted();
}

// For the parent: what a window offers ("@@enabled" and the commands that can be used) and what
// its list says ("@@status").
void printOffered(TfrmSonacrate& w) {
    const std::pair<const char*, bool> commands[] = {
        {"Load", w.actStore->isEnabled() || w.btn_TestIt->isEnabled()},
        {"Save", w.actSave->isEnabled() || w.bbSave->isEnabled()},
        {"Delete", w.actDelete->isEnabled()},
        {"Rename", w.actRename->isEnabled()},
        {"filter", w.edFilter->isEnabled()},
        {"export", w.actExport->isEnabled()},
        {"play", w.actPlay->isEnabled()},
        {"drop", takesDrop(w, QDir::current().filePath("c.mp3"))},
        {"Close",
         w.actClose->isEnabled() && w.btn_Cancel->isEnabled() && w.btn_Cancel->text() == "Close"},
    };
    QStringList enabled;
    for (const auto& [name, on] : commands)
        if (on) enabled << name;
    printf("@@enabled %s\n", qPrintable(enabled.join(' ')));
    printf("@@status %s\n", qPrintable(w.IB_LookupList1->status().simplified()));
    fflush(stdout);
}

} // namespace

class TestFaults : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    // What a window activation runs: a failure ends in the error box.
    static void activate(TfrmSonacrate& w) { openList(w); }

    // Title and bytes of every committed row, as a fresh start reads them.
    QMap<QString, QByteArray> committedFiles(const db::Settings& settings = {}) {
        auto w = makeWindow(settings);
        activate(*w);
        fetchAllRows(*w);
        QMap<QString, QByteArray> files;
        for (int r = 0; r < w->dsMP3.rowCount(); ++r)
            files.insert(w->dsMP3.rows().title(r), storedBytes(*w, r));
        return files;
    }

private slots:
    void initTestCase() {
        m_userEngine = qEnvironmentVariableIsSet("FIREBIRD");
        // Children, gfix and this process share the lock folder set here unless one is set.
        loadClient();
        QVERIFY(!qEnvironmentVariable("FIREBIRD_LOCK").isEmpty());
    }
    void init() { errors.clear(); }

    void killDuringLargeStore();
    void killDuringLargeStoreChild();
    void sharedDatabase();
    void sharedDatabaseChild();
    void secondInstance_data();
    void secondInstance();
    void secondInstanceChild();

    void badDatabaseFileIsKept_data();
    void badDatabaseFileIsKept();
    void badDatabaseChild();
    void readOnlyFolderRetries();
    void readOnlyFolderChild();
    void fileChangingWhileStored_data();
    void fileChangingWhileStored();
    void databaseNameWithQuotes_data();
    void databaseNameWithQuotes();
    void signalEndsProgram_data();
    void signalEndsProgram();
    void signalChild();
    void signalWhileServerIsSilent_data();
    void signalWhileServerIsSilent();
    void interruptedFirstStart();

private:
    bool m_userEngine = false; // FIREBIRD was set before this suite started
};

// The child commits two files, then is killed while a 300 MiB store runs.
void TestFaults::killDuringLargeStore() {
    TempFolder folder;
    writeFile("a.mp3", randomBytes(100000, 1));
    writeFile("b.wav", randomBytes(3 << 20, 2));
    {
        QFile big("big.wav");
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray block = randomBytes(1 << 20, 3);
        for (int i = 0; i < 300; ++i)
            QCOMPARE(big.write(block), qint64(block.size()));
    }
    QProcess child;
    startChild(child, "killDuringLargeStoreChild", folder.path());
    QByteArray log;
    QVERIFY2(!awaitLine(child, "@@under way", log).isEmpty(), log.constData());
    child.kill();
    QVERIFY(child.waitForFinished(kHangGuardMs));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // Checked before anything else attaches: this is the state the kill left.
    QCOMPARE(validationErrors(folder.file("test.gdb")), QString());
    const QMap<QString, QByteArray> files = committedFiles();
    QVERIFY(errors.isEmpty());
    QCOMPARE(files.keys(), (QStringList{"a.mp3", "b.wav"}));
    QVERIFY(files["a.mp3"] == readFile("a.mp3"));
    QVERIFY(files["b.wav"] == readFile("b.wav"));
}

void TestFaults::killDuringLargeStoreChild() {
    if (childFolder().isEmpty()) QSKIP("run by killDuringLargeStore");
    QDir::setCurrent(childFolder());
    {
        auto w = makeWindow();
        activate(*w);
        store(*w, QDir::current().filePath("a.mp3"));
        store(*w, QDir::current().filePath("b.wav"));
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
    auto w = makeWindow();
    activate(*w);
    // Tells the parent once some megabytes are in the database; the store goes on.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (w->pbProgress->isHidden() || w->pbProgress->value() < 20) return;
        watch.stop();
        printf("@@under way\n");
        fflush(stdout);
    });
    watch.start(0);
    store(*w, QDir::current().filePath("big.wav"));
    printf("@@store ended\n");
    fflush(stdout);
    // Neither commit nor roll back: only the kill ends this process.
    QFile in;
    QVERIFY(in.open(stdin, QIODevice::ReadOnly));
    in.readLine();
    QFAIL("not killed");
}

// Two programs on one test.gdb with one lock folder, as two windows of one user in one folder:
// both open it, each stores while the other holds a store not yet committed, each sees the
// other's committed files (and never one not yet committed) on a refresh, and reads their bytes.
void TestFaults::sharedDatabase() {
    if (m_userEngine) QSKIP("FIREBIRD is set: the engine's mode is the user's");
    if (QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).isEmpty())
        QSKIP("no cache folder for the engine's root");
    if (!QFileInfo::exists(BLOBINSERTS_FIREBIRD_ROOT "/plugins/libEngine12.so"))
        QSKIP("the embedded engine is not at " BLOBINSERTS_FIREBIRD_ROOT);
    TempFolder folder;
    const QStringList names{"a.mp3", "b.mp3", "c.mp3", "d.mp3"};
    for (int i = 0; i < names.size(); ++i)
        writeFile(names[i], randomBytes(60000 + 10000 * i, 20 + i));
    auto w = makeWindow();
    activate(*w);
    store(*w, folder.file("a.mp3"));
    w->IB_Transaction.commit();
    store(*w, folder.file("b.mp3"));

    QProcess child;
    startChild(child, "sharedDatabaseChild", folder.path());
    QByteArray log;
    QVERIFY2(!awaitLine(child, "@@stored", log).isEmpty(), log.constData());
    QCOMPARE(errorLines(log), QStringList());
    // b.mp3 is not committed: the child does not see it.
    QCOMPARE(markedLines(log, "@@titles"), (QStringList{"a.mp3", "a.mp3 c.mp3"}));

    // c.mp3 is the child's alone until it commits.
    store(*w, folder.file("d.mp3"));
    w->refreshList();
    waitIdle(*w);
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3", "d.mp3"}));
    w->IB_Transaction.commit();
    child.write("commit\n");
    QVERIFY2(!awaitLine(child, "@@committed", log).isEmpty(), log.constData());
    QCOMPARE(errorLines(log), QStringList());
    QCOMPARE(markedLines(log, "@@titles").value(2), "a.mp3 b.mp3 c.mp3 d.mp3");
    QCOMPARE(markedLines(log, "@@same"), (QStringList{"b.mp3", "d.mp3"}));

    w->refreshList();
    waitIdle(*w);
    QCOMPARE(titles(*w), names);
    QVERIFY(storedBytes(*w, rowTitled(*w, "c.mp3")) == readFile("c.mp3"));
    child.write("close\n");
    finishChild(child, log);
    clickClose(*w);
    QVERIFY(errors.isEmpty());
    w.reset();

    QCOMPARE(validationErrors(folder.file("test.gdb")), QString());
    const QMap<QString, QByteArray> files = committedFiles();
    QCOMPARE(files.keys(), names);
    for (const QString& name : names)
        QVERIFY2(files[name] == readFile(name), qPrintable(name));
}

void TestFaults::sharedDatabaseChild() {
    if (childFolder().isEmpty()) QSKIP("run by sharedDatabase");
    QDir::setCurrent(childFolder());
    QFile in;
    QVERIFY(in.open(stdin, QIODevice::ReadOnly));
    const auto report = [this](TfrmSonacrate& w) {
        printErrors(std::exchange(errors, {}));
        printf("@@titles %s\n", qPrintable(titles(w).join(' ')));
        fflush(stdout);
    };
    auto w = makeWindow();
    activate(*w);
    report(*w);
    store(*w, QDir::current().filePath("c.mp3"));
    report(*w);
    printf("@@stored\n");
    fflush(stdout);
    QCOMPARE(in.readLine(), QByteArray("commit\n"));
    w->IB_Transaction.commit();
    w->refreshList();
    waitIdle(*w);
    report(*w);
    for (const QString name : {"b.mp3", "d.mp3"})
        if (const int row = rowTitled(*w, name); row >= 0 && storedBytes(*w, row) == readFile(name))
            printf("@@same %s\n", qPrintable(name));
    printf("@@committed\n");
    fflush(stdout);
    QCOMPARE(in.readLine(), QByteArray("close\n"));
    clickClose(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestFaults::secondInstance_data() {
    QTest::addColumn<bool>("ownLockFolder");
    QTest::addColumn<bool>("superEngine");
    // What two users get: the program gives each its own lock folder, and the two engines
    // would not see each other's locks.
    QTest::newRow("own lock folder") << true << false;
    // What a program gets that could not make the shared engine's root, or whose user points
    // FIREBIRD at the installed one: an engine that keeps the file to its own process.
    QTest::newRow("Super engine") << false << true;
}

// While this process holds the database with a store not yet committed, a second instance
// starts in the same folder but cannot share it. It says that another window has the
// database, offers nothing but Close, which ends it without a question or a commit, and works
// once the first has ended.
void TestFaults::secondInstance() {
    QFETCH(bool, ownLockFolder);
    QFETCH(bool, superEngine);
    if (superEngine && !QFileInfo::exists(BLOBINSERTS_FIREBIRD_ROOT "/plugins/libEngine12.so"))
        QSKIP("the embedded engine is not at " BLOBINSERTS_FIREBIRD_ROOT);
    TempFolder folder;
    writeFile("a.mp3", randomBytes(70000, 4));
    writeFile("b.mp3", randomBytes(80000, 5));
    writeFile("c.mp3", randomBytes(90000, 6));
    auto w = makeWindow();
    activate(*w);
    store(*w, folder.file("a.mp3"));
    w->IB_Transaction.commit();
    store(*w, folder.file("b.mp3"));
    QVERIFY(w->IB_Transaction.hasChanges());

    QProcess child;
    if (ownLockFolder) QVERIFY(QDir().mkdir("lock"));
    startChild(child, "secondInstanceChild", folder.path(),
               ownLockFolder ? folder.file("lock") : QString(), false,
               superEngine ? QStringLiteral(BLOBINSERTS_FIREBIRD_ROOT) : QString());
    QByteArray log;
    QVERIFY2(!awaitLine(child, "@@waiting", log).isEmpty(), log.constData());
    // Four refused windows: three closed one way each, one kept for later. The box adds no
    // full stop after a parenthesis.
    const QString refusal =
        QStringLiteral("test.gdb is open in another blobinserts window (process %1)")
            .arg(QCoreApplication::applicationPid());
    QCOMPARE(errorLines(log), QStringList(4, refusal));
    QCOMPARE(markedLines(log, "@@enabled"), QStringList(4, "Close"));
    const QStringList statuses = markedLines(log, "@@status");
    QCOMPARE(statuses.size(), 4);
    for (const QString& status : statuses)
        QVERIFY2(status.startsWith("test.gdb is not open"), qPrintable(status));
    QCOMPARE(
        markedLines(log, "@@closed"),
        (QStringList{"Close: closed, 0 asked, 0 committed", "Escape: closed, 0 asked, 0 committed",
                     "title bar: closed, 0 asked, 0 committed"}));

    // The first instance goes on undisturbed and commits.
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3"}));
    clickClose(*w);
    QVERIFY(errors.isEmpty());
    w.reset();
    child.write("go\n");
    finishChild(child, log);
    QCOMPARE(errorLines(log).size(), 4);

    QCOMPARE(validationErrors(folder.file("test.gdb")), QString());
    const QMap<QString, QByteArray> files = committedFiles();
    QCOMPARE(files.keys(), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    for (const QString& name : files.keys())
        QVERIFY2(files[name] == readFile(name), qPrintable(name));
}

void TestFaults::secondInstanceChild() {
    if (childFolder().isEmpty()) QSKIP("run by secondInstance");
    QDir::setCurrent(childFolder());
    for (const QString way : {"Close", "Escape", "title bar"}) {
        auto w = makeWindow();
        int asked = 0, committed = 0;
        w->askKeepFiles = [&] {
            ++asked;
            return QMessageBox::Yes;
        };
        connect(&w->jobs(), &ui::JobController::ended, [&](const ui::Job& job) {
            if (dynamic_cast<const ui::CommitJob*>(&job)) ++committed;
        });
        // Activated as the window system does.
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        waitIdle(*w);
        printErrors(std::exchange(errors, {}));
        printOffered(*w);
        if (way == "Close")
            w->btn_Cancel->click();
        else if (way == "Escape")
            QTest::keyClick(w.get(), Qt::Key_Escape);
        else
            w->close();
        waitIdle(*w);
        printf("@@closed %s: %s, %d asked, %d committed\n", qPrintable(way),
               w->isVisible() ? "open" : "closed", asked, committed);
        fflush(stdout);
    }
    auto w = makeWindow();
    activate(*w);
    printErrors(std::exchange(errors, {}));
    printOffered(*w);
    QVERIFY(!w->dsMP3.isOpen());
    QCOMPARE(w->dsMP3.rowCount(), 0);
    // The parent answers once its instance has ended; the next activation tries again.
    printf("@@waiting\n");
    fflush(stdout);
    QFile in;
    QVERIFY(in.open(stdin, QIODevice::ReadOnly));
    QCOMPARE(in.readLine(), QByteArray("go\n"));
    activate(*w);
    printErrors(errors);
    QVERIFY(errors.isEmpty());
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3"}));
    QVERIFY(w->btn_TestIt->isEnabled() && w->edFilter->isEnabled());
    store(*w, QDir::current().filePath("c.mp3"));
    clickClose(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void TestFaults::badDatabaseFileIsKept_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("random bytes") << "random"
                                  << "is not a valid database";
    QTest::newRow("empty") << "empty"
                           << "File size is less than expected";
    QTest::newRow("truncated") << "truncated"
                               << "File size is less than expected";
    QTest::newRow("unreadable") << "unreadable"
                                << "I/O error during \"open\" operation";
}

// A test.gdb that cannot be used is reported and left exactly as it was.
void TestFaults::badDatabaseFileIsKept() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    if (const QString why = normaluser::whyUnavailable(); kind == "unreadable" && !why.isEmpty())
        QSKIP(qPrintable(why));
    TempFolder folder;
    if (kind == "random") writeFile("test.gdb", randomBytes(64 * 1024, 7));
    if (kind == "empty") writeFile("test.gdb", {});
    if (kind == "truncated" || kind == "unreadable") {
        writeFile("a.mp3", "abc");
        auto w = makeWindow();
        activate(*w);
        store(*w, folder.file("a.mp3"));
        clickClose(*w);
        QVERIFY(errors.isEmpty());
    }
    if (kind == "truncated") QVERIFY(QFile::resize("test.gdb", 8192));
    const QByteArray before = readFile("test.gdb");
    const QStringList entries = QDir().entryList(QDir::Files | QDir::Hidden);

    QProcess child;
    if (kind == "unreadable") {
        QVERIFY(QFile::setPermissions("test.gdb", {}));
        QVERIFY(QDir().mkdir("lock"));
        QVERIFY(normaluser::give({folder.path(), folder.file("lock")}));
        startChild(child, "badDatabaseChild", folder.path(), folder.file("lock"), true);
    } else {
        startChild(child, "badDatabaseChild", folder.path());
    }
    QByteArray log;
    finishChild(child, log);
    const QStringList shown = errorLines(log);
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith("ISC ERROR CODE:"), qPrintable(shown[0]));
    QVERIFY2(shown[0].contains(message), qPrintable(shown[0]));

    if (kind == "unreadable") {
        QVERIFY(
            QFile::setPermissions("test.gdb", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), entries);
    QVERIFY(readFile("test.gdb") == before);
    if (kind == "unreadable") QCOMPARE(committedFiles().value("a.mp3"), QByteArray("abc"));
}

void TestFaults::badDatabaseChild() {
    if (childFolder().isEmpty()) QSKIP("run by badDatabaseFileIsKept");
    QDir::setCurrent(childFolder());
    auto w = makeWindow();
    activate(*w);
    printErrors(errors);
    QCOMPARE(errors.size(), 1);
    QVERIFY(!w->dsMP3.isOpen());
    QCOMPARE(w->dsMP3.rowCount(), 0);
}

// A normal user starts the program in a folder it may not write.
void TestFaults::readOnlyFolderRetries() {
    if (const QString why = normaluser::whyUnavailable(); !why.isEmpty()) QSKIP(qPrintable(why));
    TempFolder folder;
    writeFile("a.mp3", "abc");
    QVERIFY(QDir().mkdir("ro"));
    QVERIFY(QDir().mkdir("lock"));
    QVERIFY(normaluser::give({folder.path(), folder.file("ro"), folder.file("lock")}));
    QVERIFY(QFile::setPermissions("ro", QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther));
    QProcess child;
    startChild(child, "readOnlyFolderChild", folder.file("ro"), folder.file("lock"), true);
    QByteArray log;
    finishChild(child, log);
    const QStringList shown = errorLines(log);
    QCOMPARE(shown.size(), 2);
    for (const QString& e : shown)
        QVERIFY2(e.startsWith("ISC ERROR CODE:") && e.contains("I/O error during \"open"),
                 qPrintable(e));
    QVERIFY(QFile::exists(folder.file("ro/test.gdb")));
}

void TestFaults::readOnlyFolderChild() {
    if (childFolder().isEmpty()) QSKIP("run by readOnlyFolderRetries");
    QDir::setCurrent(childFolder());
    auto w = makeWindow();
    activate(*w);
    QCOMPARE(errors.size(), 1);
    QVERIFY(!QFile::exists("test.gdb"));
    activate(*w);
    QCOMPARE(errors.size(), 2);
    QVERIFY(!w->dsMP3.isOpen());
    printErrors(errors);
    QVERIFY(QFile::setPermissions(".", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner));
    activate(*w);
    QCOMPARE(errors.size(), 2);
    QVERIFY(w->dsMP3.isOpen());
    store(*w, "../a.mp3");
    clickClose(*w);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(committedFiles(), (QMap<QString, QByteArray>{{"a.mp3", "abc"}}));
}

void TestFaults::fileChangingWhileStored_data() {
    QTest::addColumn<bool>("grows");
    QTest::newRow("shrinks") << false;
    QTest::newRow("grows") << true;
}

void TestFaults::fileChangingWhileStored() {
    QFETCH(bool, grows);
    TempFolder folder;
    const qint64 size = 64 << 20;
    writeFile("kept.mp3", randomBytes(50000, 8));
    writeFile("big.wav", randomBytes(size, 9));
    auto w = makeWindow();
    activate(*w);
    store(*w, folder.file("kept.mp3"));
    // Changed once the progress shows that the store has read into the file.
    w->progressDelayMs = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, w.get(), [&] {
        if (w->pbProgress->isHidden() || w->pbProgress->value() == 0) return;
        watch.stop();
        QFile file("big.wav");
        if (grows)
            QVERIFY(file.open(QIODevice::Append) && file.write(QByteArray(1 << 20, 'x')) > 0);
        else
            QVERIFY(file.resize(size / 2));
    });
    watch.start(1);
    store(*w, folder.file("big.wav"));
    QCOMPARE(errors, QStringList{"File big.wav changed while it was read."});
    QVERIFY(!w->isBusy());
    QVERIFY(!w->qmp3.isInserting());
    QCOMPARE(titles(*w), QStringList{"kept.mp3"});
    clickClose(*w);
    QCOMPARE(committedFiles(), (QMap<QString, QByteArray>{{"kept.mp3", readFile("kept.mp3")}}));
}

void TestFaults::databaseNameWithQuotes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("single quote") << "it's.gdb" << false;
    QTest::newRow("statement in name") << "x'; DROP TABLE TEST; --.gdb" << false;
    QTest::newRow("double quotes") << "say \"hi\" -- ; .gdb" << false;
    QTest::newRow("absolute path") << "o'k''.gdb" << true;
    QTest::newRow("clause words in name") << "a USER 'b' PASSWORD \"c\".gdb" << false;
}

// The database location goes into the creation statement as one literal, whatever it holds.
void TestFaults::databaseNameWithQuotes() {
    QFETCH(QString, name);
    QFETCH(bool, absolute);
    TempFolder folder;
    db::Settings settings;
    settings.database = absolute ? folder.file(name) : name;
    writeFile("a.mp3", "abc");
    {
        auto w = makeWindow(settings);
        activate(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QCOMPARE(w->IB_Connection1.pageSize(), 4096);
        store(*w, folder.file("a.mp3"));
        clickClose(*w);
    }
    QStringList expected{"a.mp3", name};
    expected.sort();
    QCOMPARE(QDir().entryList(QDir::Files), expected);
    QCOMPARE(committedFiles(settings), (QMap<QString, QByteArray>{{"a.mp3", "abc"}}));
    QVERIFY(errors.isEmpty());
}

void TestFaults::signalEndsProgram_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("phase");
    QTest::newRow("SIGINT, idle") << SIGINT << "idle";
    QTest::newRow("SIGTERM, idle") << SIGTERM << "idle";
    QTest::newRow("SIGHUP, idle") << SIGHUP << "idle";
    QTest::newRow("SIGTERM, during a store") << SIGTERM << "store";
    QTest::newRow("SIGINT, during a save") << SIGINT << "save";
}

// A signal ends the program at once with 128 + its number: what runs is cancelled, what was
// not committed is rolled back, nothing half done stays on disk, the database stays sound.
void TestFaults::signalEndsProgram() {
    QFETCH(int, signal);
    QFETCH(QString, phase);
    TempFolder folder;
    writeFile("a.mp3", randomBytes(100000, 1));
    writeFile("b.wav", randomBytes(3 << 20, 2));
    writeFile("big.wav", randomBytes(64 << 20, 3));
    writeFile("out.wav", "the old file");
    QStringList committed{"a.mp3", "b.wav"};
    if (phase == "save") committed << "big.wav";
    {
        auto w = makeWindow();
        activate(*w);
        for (const QString& name : committed)
            store(*w, folder.file(name));
        w->IB_Transaction.commit();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
    const QStringList before = filesIn(folder.path());
    QProcess program;
    QByteArray log;
    if (phase == "idle") {
        startProgram(program, folder.path());
        // Idle once it has held the database open for a while: the engine may open the file
        // more than once while it attaches. Nothing is stored in this run.
        int heldFor = 0;
        for (int i = 0; i < 6000 && heldFor < 30; ++i) {
            heldFor = holdsOpen(program.processId(), folder.file("test.gdb")) ? heldFor + 1 : 0;
            QTest::qSleep(10);
        }
        QVERIFY(holdsOpen(program.processId(), folder.file("test.gdb")));
        QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    } else {
        qputenv("BLOBINSERTS_SIGNAL", QByteArray::number(signal));
        qputenv("BLOBINSERTS_PHASE", phase.toUtf8());
        startChild(program, "signalChild", folder.path());
        qunsetenv("BLOBINSERTS_SIGNAL");
        qunsetenv("BLOBINSERTS_PHASE");
    }
    const bool ended = program.waitForFinished(kHangGuardMs);
    log += program.readAll();
    QVERIFY2(ended, log.constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 128 + signal, log.constData());
    QVERIFY2(!log.contains("ISC ERROR"), log.constData());
    if (phase == "idle") QVERIFY2(!log.contains("XDG_RUNTIME_DIR"), log.constData());

    QCOMPARE(filesIn(folder.path()), before); // no temporary left
    QCOMPARE(readFile("out.wav"), QByteArray("the old file"));
    QCOMPARE(validationErrors(folder.file("test.gdb")), QString());
    const QMap<QString, QByteArray> files = committedFiles();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    committed.sort();
    QCOMPARE(files.keys(), committed);
    for (const QString& name : committed)
        QVERIFY2(files[name] == readFile(name), qPrintable(name));
    // The child's uncommitted second a.mp3 is not among them.
    auto w = makeWindow();
    activate(*w);
    QCOMPARE(titles(*w), committed);
}

void TestFaults::signalWhileServerIsSilent_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// The engine waits on a server that took the connection and never answers: a signal still ends
// the program, long before the engine would give up.
void TestFaults::signalWhileServerIsSilent() {
    QFETCH(int, signal);
    TempFolder folder;
    SilentListener listener;
    if (!listener.port()) QSKIP("cannot bind a socket to 127.0.0.1");
    qputenv("BLOBINSERTS_DATABASE",
            QStringLiteral("127.0.0.1/%1:/nowhere/x.fdb").arg(listener.port()).toUtf8());
    qputenv("BLOBINSERTS_CONNECT_TIMEOUT", "600");
    QProcess program;
    startProgram(program, folder.path());
    qunsetenv("BLOBINSERTS_DATABASE");
    qunsetenv("BLOBINSERTS_CONNECT_TIMEOUT");
    // The listening socket turns readable once the program's connection waits in its queue.
    pollfd waiting{listener.socket(), POLLIN, 0};
    QVERIFY2(::poll(&waiting, 1, int(kHangGuardMs)) == 1, "the program never connected");
    QTest::qSleep(300);
    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QElapsedTimer clock;
    clock.start();
    const bool ended = program.waitForFinished(30000);
    const QByteArray log = program.readAll();
    if (!ended) program.kill();
    QVERIFY2(ended, log.constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 128 + signal, log.constData());
    QVERIFY(filesIn(folder.path()).isEmpty());
}

// What the program's main does, with a store or save under way when the signal comes.
void TestFaults::signalChild() {
    if (childFolder().isEmpty()) QSKIP("run by signalEndsProgram");
    QDir::setCurrent(childFolder());
    const int signal = qEnvironmentVariableIntValue("BLOBINSERTS_SIGNAL");
    const QString phase = qEnvironmentVariable("BLOBINSERTS_PHASE");
    ui::ExitSignals exitSignals;
    auto w = makeWindow();
    w->progressDelayMs = 0;
    QObject::connect(&exitSignals, &ui::ExitSignals::caught, w.get(), &TfrmSonacrate::endBySignal);
    activate(*w);
    // Uncommitted when the signal comes.
    store(*w, QDir::current().filePath("a.mp3"));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (w->pbProgress->isHidden()) return;
        watch.stop();
        ::kill(getpid(), signal);
    });
    watch.start(0);
    QTimer::singleShot(0, [&] {
        if (phase == "store") {
            store(*w, QDir::current().filePath("big.wav"));
            return;
        }
        w->dsMP3.setCurrentRow(rowTitled(*w, "big.wav"));
        saveCurrent(*w, QDir::current().filePath("out.wav"));
    });
    const int status = ui::exitStatus(QCoreApplication::exec());
    w.reset();
    printErrors(errors);
    fflush(stdout);
    std::exit(status);
}

// Killed while it creates its database, the program leaves no test.gdb; the next start creates
// it and never opens what the killed one left.
void TestFaults::interruptedFirstStart() {
    TempFolder folder;
    QString partial;
    for (int attempt = 0; attempt < 10 && partial.isEmpty(); ++attempt) {
        QProcess program;
        startProgram(program, folder.path());
        QStringList seen;
        for (int i = 0; i < 200000 && seen.isEmpty() && program.state() == QProcess::Running; ++i) {
            seen = QDir().entryList({"test.gdb.partial-*"}, QDir::Files | QDir::Hidden);
            if (seen.isEmpty()) usleep(100);
        }
        program.kill();
        QVERIFY(program.waitForFinished(kHangGuardMs));
        // Too late when the creation had already finished: then try again.
        if (!QFile::exists("test.gdb")) {
            seen = QDir().entryList({"test.gdb.partial-*"}, QDir::Files | QDir::Hidden);
            if (!seen.isEmpty()) partial = seen.constFirst();
        }
        QFile::remove("test.gdb");
    }
    QVERIFY2(!partial.isEmpty(), "never caught the program while it created its database");
    const QByteArray left = readFile(partial);
    writeFile("test.gdb.bak", "a user's own file");

    auto storeOne = [&] {
        auto w = makeWindow();
        activate(*w);
        store(*w, folder.file("test.gdb.bak"));
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QCOMPARE(committedFiles().keys(), QStringList{"test.gdb.bak"});
    };
    storeOne();
    // Fresh, so it may still be a creation under way: left alone, and never opened.
    QCOMPARE(readFile(partial), left);

    // Once it has not changed for a while and no engine holds it, a creation removes it.
    QVERIFY(QFile::remove("test.gdb"));
    const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    QCOMPARE(utimes(QFile::encodeName(partial).constData(), old), 0);
    QCOMPARE(utimes("test.gdb.bak", old), 0);
    storeOne();
    QCOMPARE(filesIn(folder.path()), (QStringList{"test.gdb", "test.gdb.bak"}));
    QCOMPARE(readFile("test.gdb.bak"), QByteArray("a user's own file"));
}

int main(int argc, char* argv[]) {
    // A child stands for the program: it takes its exit signals before any thread starts (the
    // test library's watchdog is one), as the program does.
    if (!childFolder().isEmpty()) ui::catchExitSignals();
    QApplication app(argc, argv);
    TestFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_faults.moc"
