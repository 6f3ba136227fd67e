// The program and a file manager: files named on the command line ("Open with"), handed by a
// second start to the window already open, and rows dragged out of the list as files. The
// program itself runs under X (ui/under-x11.sh), driven through xdotool's XTEST input; a drop
// target of its own process stands in for the file manager.
#include "TestSupport.h"
#include "WindowDriver.h"
#include "ui/HandOff.h"

#include <QApplication>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <map>

namespace {

// How long a step may take before the test calls it hung: a guard, not a claim on speed.
constexpr int kHangGuardMs = 120000;

// The program in a folder of its own, with a runtime folder (its sockets and drag folders) and
// an engine lock folder of the test's.
class Program {
public:
    Program(const QString& folder, const QString& runtime, const QStringList& args,
            const QString& database = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("FIREBIRD_LOCK", runtime + "/lock");
        env.insert("QT_LOGGING_RULES", "blobinserts.files.info=true");
        env.remove("FIREBIRD");
        env.remove("BLOBINSERTS_DATABASE");
        if (!database.isEmpty()) env.insert("BLOBINSERTS_DATABASE", database);
        quietChildLeakCheck(env);
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(folder);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(BLOBINSERTS_PROGRAM, args);
    }
    ~Program() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished();
    }
    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    const QByteArray& log() const { return m_log; }

    // Waits for the text in the output after what an earlier wait took; whether it came.
    bool await(const QByteArray& text) {
        for (;;) {
            const qsizetype at = m_log.indexOf(text, m_seen);
            if (at >= 0) {
                m_seen = at + text.size();
                return true;
            }
            if (m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable())
                return false;
            if (!m_process.waitForReadyRead(kHangGuardMs) && !m_process.bytesAvailable() &&
                m_process.state() != QProcess::NotRunning)
                return false;
            m_log += m_process.readAll();
        }
    }
    // Waits for the end; whether it ended by itself with status 0.
    bool finishedWell() {
        const bool ended = m_process.waitForFinished(kHangGuardMs);
        m_log += m_process.readAll();
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
    QByteArray m_log;
    qsizetype m_seen = 0;
};

QString xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(kHangGuardMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// The shown top-level window of a process.
QString windowOf(qint64 pid) {
    return xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(pid)})
        .section('\n', 0, 0);
}

// Escape in the window: Close, which commits and ends the program.
bool closeWithEscape(Program& program) {
    const QString window = windowOf(program.pid());
    if (window.isEmpty()) return false;
    xdotool({"windowactivate", "--sync", window});
    xdotool({"key", "--clearmodifiers", "Escape"});
    return program.finishedWell();
}

// Titles and bytes of what the database holds, read after the program has ended.
std::multimap<QString, QByteArray> storedFiles(const QString& database) {
    db::Settings settings;
    settings.database = database;
    auto w = makeWindow(settings);
    openList(*w);
    fetchAllRows(*w);
    std::multimap<QString, QByteArray> files;
    for (int r = 0; r < w->dsMP3.rowCount(); ++r)
        files.emplace(w->dsMP3.rows().title(r), storedBytes(*w, r));
    w->btn_Cancel->click();
    waitIdle(*w);
    return files;
}

QStringList entriesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

class TestFileman : public QObject, public CaughtFeedback {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() {
        errors.clear();
        beeps = 0;
    }

    // In the window itself.
    void waitingFilesGoOnceTheListIsOpen();
    void handedFilesWaitForTheUsersJob();
    void fileArguments_data();
    void fileArguments();
    // The program.
    void filesOnTheCommandLineAreStored();
    void secondStartHandsItsFilesToTheWindow();
    void rowsDraggedOut_data();
    void rowsDraggedOut();

private:
    bool m_x = false;
};

void TestFileman::initTestCase() {
    loadClient();
    m_x = QGuiApplication::platformName() == QLatin1String("xcb");
}

void TestFileman::waitingFilesGoOnceTheListIsOpen() {
    TempFolder folder;
    writeFile("a.mp3", randomBytes(5000, 1));
    auto w = makeWindow();
    // Before the open, as the command line's files are given; one name is not there.
    w->storeWhenOpen({folder.file("a.mp3"), folder.file("gone.wav")});
    waitIdle(*w);
    QCOMPARE(titles(*w), QStringList());
    openList(*w);
    QCOMPARE(titles(*w), QStringList{"a.mp3"});
    QCOMPARE(storedBytes(*w, rowTitled(*w, "a.mp3")), randomBytes(5000, 1));
    // The run's error box lists the missing one, as a drop's does.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains("gone.wav"), qPrintable(errors[0]));
    clickClose(*w);
}

void TestFileman::handedFilesWaitForTheUsersJob() {
    TempFolder folder;
    writeFile("a.mp3", randomBytes(3000, 2));
    writeFile("c.mp3", randomBytes(4000, 3));
    auto w = makeWindow();
    openList(*w);
    // Handed over while the open dialog of a store is up, and so while its store runs: each is
    // stored once, after it.
    w->chooseFileToStore = [&] {
        w->takeHandedFiles({folder.file("c.mp3")});
        return folder.file("a.mp3");
    };
    w->btn_TestIt->click();
    waitIdle(*w);
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "c.mp3"}));
    QCOMPARE(storedBytes(*w, rowTitled(*w, "c.mp3")), randomBytes(4000, 3));
    QCOMPARE(errors, QStringList());
    clickClose(*w);
}

void TestFileman::fileArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("files");
    const QString here = QDir::currentPath();
    QTest::newRow("none") << QStringList{"blobinserts"} << QStringList();
    QTest::newRow("relative") << QStringList{"blobinserts", "a.mp3", "in/b c.wav"}
                              << QStringList{here + "/a.mp3", here + "/in/b c.wav"};
    QTest::newRow("absolute") << QStringList{"blobinserts", "/x/y.mp3"} << QStringList{"/x/y.mp3"};
    QTest::newRow("file URL") << QStringList{"blobinserts", "file:///x/a%20b.mp3"}
                              << QStringList{"/x/a b.mp3"};
    // Options and verbs are the command line's, not files.
    QTest::newRow("option first") << QStringList{"blobinserts", "--help", "a.mp3"} << QStringList();
    QTest::newRow("dash later") << QStringList{"blobinserts", "a.mp3", "-b.mp3"}
                                << QStringList{here + "/a.mp3", here + "/-b.mp3"};
}

void TestFileman::fileArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, files);
    QCOMPARE(ui::fileArguments(arguments), files);
}

void TestFileman::filesOnTheCommandLineAreStored() {
    if (!m_x) QSKIP("needs X: runs under ui/under-x11.sh");
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is missing (bash .ci/deps --test)");
    TempFolder folder;
    QTemporaryDir runtime;
    writeFile("a.mp3", randomBytes(300000, 4));
    writeFile("b c.wav", randomBytes(200000, 5));
    Program first(folder.path(), runtime.path(), {"a.mp3", "b c.wav"});
    QVERIFY2(first.await("the files waiting were stored"), first.log().constData());
    QVERIFY2(closeWithEscape(first), first.log().constData());
    const auto stored = storedFiles(folder.file("test.gdb"));
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(stored.find("a.mp3")->second, randomBytes(300000, 4));
    QCOMPARE(stored.find("b c.wav")->second, randomBytes(200000, 5));
}

void TestFileman::secondStartHandsItsFilesToTheWindow() {
    if (!m_x) QSKIP("needs X: runs under ui/under-x11.sh");
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is missing (bash .ci/deps --test)");
    TempFolder folder;
    QTemporaryDir runtime;
    QVERIFY(QDir().mkpath("one") && QDir().mkpath("two") && QDir().mkpath("db"));
    writeFile("one/a.mp3", randomBytes(1000, 6));
    writeFile("two/c.mp3", randomBytes(2000, 7));
    // One database, named from two folders.
    Program first(folder.file("one"), runtime.path(), {"a.mp3"}, folder.file("one/../db/x.fdb"));
    QVERIFY2(first.await("the files waiting were stored"), first.log().constData());
    Program second(folder.file("two"), runtime.path(), {"c.mp3"}, folder.file("db/x.fdb"));
    QVERIFY2(second.finishedWell(), second.log().constData());
    QVERIFY2(!second.log().contains("storing"), second.log().constData());
    QVERIFY2(first.await("1 files handed over"), first.log().constData());
    QVERIFY2(first.await("the files waiting were stored"), first.log().constData());
    QVERIFY2(closeWithEscape(first), first.log().constData());
    const auto stored = storedFiles(folder.file("db/x.fdb"));
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(stored.find("a.mp3")->second, randomBytes(1000, 6));
    QCOMPARE(stored.find("c.mp3")->second, randomBytes(2000, 7));
}

void TestFileman::rowsDraggedOut_data() {
    QTest::addColumn<QString>("where");
    // Dropped on the file manager: its copies are the stored files, named as an export names
    // them.
    QTest::newRow("to a file manager") << "target";
    // Escape over the target: nothing dropped, nothing left behind.
    QTest::newRow("Escape") << "escape";
    // Back onto the window: nothing stored again.
    QTest::newRow("onto its own window") << "self";
}

void TestFileman::rowsDraggedOut() {
    QFETCH(QString, where);
    if (!m_x) QSKIP("needs X: runs under ui/under-x11.sh");
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is missing (bash .ci/deps --test)");
    TempFolder folder;
    QTemporaryDir runtime;
    QVERIFY(QDir().mkpath("d1") && QDir().mkpath("d2") && QDir().mkpath("copies"));
    // Two rows of one title: the second is "tone (2).mp3".
    writeFile("d1/tone.mp3", randomBytes(400000, 8));
    writeFile("d2/tone.mp3", randomBytes(3000, 9));
    writeFile("x.wav", randomBytes(0, 10));
    Program program(folder.path(), runtime.path(), {"d1/tone.mp3", "d2/tone.mp3", "x.wav"});
    QVERIFY2(program.await("the files waiting were stored"), program.log().constData());
    QProcess target;
    target.setProcessChannelMode(QProcess::MergedChannels);
    target.start(BLOBINSERTS_DROPTARGET, {folder.file("copies")});
    QVERIFY(target.waitForStarted());
    QByteArray targetLog;
    while (!targetLog.contains("ready") && target.waitForReadyRead(kHangGuardMs))
        targetLog += target.readAll();
    QVERIFY2(targetLog.contains("ready"), targetLog.constData());
    const QString self = windowOf(program.pid());
    const QString other = windowOf(target.processId());
    QVERIFY(!self.isEmpty() && !other.isEmpty());
    // The list's refresh after the run: its rows are shown once it ended.
    QTest::qWait(1000);
    // Every row marked, then pressed and dragged.
    xdotool({"windowactivate", "--sync", self});
    xdotool({"mousemove", "--window", self, "60", "207", "click", "1"});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    // A press right after the click would be a double-click, which plays the row.
    QTest::qWait(2 * QApplication::doubleClickInterval());
    xdotool({"mousedown", "1"});
    for (int i = 0; i < 6; ++i)
        xdotool({"mousemove_relative", "--", "0", "4"});
    QVERIFY2(program.await("drag of 3 files ready"), program.log().constData());
    const QString over = where == "self" ? self : other;
    const QStringList point =
        where == "self" ? QStringList{"450", "90"} : QStringList{"120", "120"};
    xdotool(QStringList{"mousemove", "--window", over} + point);
    for (int i = 0; i < 5; ++i) {
        xdotool({"mousemove_relative", "--", "3", "3"});
        QTest::qWait(100);
    }
    if (where == "escape") xdotool({"key", "Escape"});
    xdotool({"mouseup", "1"});
    const QString drags = runtime.filePath("blobinserts/drags");
    if (where == "target") {
        QVERIFY2(program.await("drag dropped"), program.log().constData());
        while (!targetLog.contains("done") && target.waitForReadyRead(kHangGuardMs))
            targetLog += target.readAll();
        QVERIFY2(targetLog.contains("done 3"), targetLog.constData());
        QCOMPARE(entriesIn("copies"), (QStringList{"tone (2).mp3", "tone.mp3", "x.wav"}));
        QCOMPARE(readFile("copies/tone.mp3"), randomBytes(400000, 8));
        QCOMPARE(readFile("copies/tone (2).mp3"), randomBytes(3000, 9));
        QCOMPARE(readFile("copies/x.wav"), QByteArray());
        // Private, and kept while the file manager may still be copying.
        QCOMPARE(QFileInfo(drags).permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(entriesIn(drags).size(), 1);
    } else {
        QVERIFY2(program.await("drag ended without a drop"), program.log().constData());
        QCOMPARE(entriesIn(drags), QStringList());
        target.waitForReadyRead(500);
        targetLog += target.readAll();
        QVERIFY2(!targetLog.contains("dropped"), targetLog.constData());
    }
    QVERIFY2(closeWithEscape(program), program.log().constData());
    QCOMPARE(entriesIn(drags), QStringList());
    target.kill();
    target.waitForFinished();
    // Nothing stored twice.
    const auto stored = storedFiles(folder.file("test.gdb"));
    QCOMPARE(stored.size(), size_t(3));
}

QTEST_MAIN(TestFileman)
#include "tst_fileman.moc"
