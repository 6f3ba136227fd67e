/*
 * Tests how the client library is loaded and where the engine keeps its files: a failed load makes
 * each list open report one error and open nothing until a real load succeeds, the lock folder for
 * a database path is shared by every path that reaches the same file and by no other, the per-user
 * lock folder is private and yields to FIREBIRD_LOCK, and the shared engine root is used only
 * where the user alone controls it. Cases that change environment variables put them back through
 * keepVariable guards.
 */
#include "TestSupport.h"
#include "WindowDriver.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <unistd.h>

// Runs in a process of its own: the client library is loaded once per process. The cases after
// the first load nothing.
class TestClient : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs the slots in declared order, and this is the only case that loads the client, so
    // it must stay first.
    void missingLibraryFailsEachConnectUntilLoaded();
    void lockFolderFollowsTheFile_data();
    void lockFolderFollowsTheFile();
    void userLockFolderIsPrivate();
    void sharedEngineRoot_data();
    void sharedEngineRoot();
};

namespace {
// Puts the variable back as found: an empty variable is not an unset one.
auto keepVariable(const char* name) {
    // qgetenv gives an empty value both for an unset variable and for an empty one, so whether it
    // is set is recorded on its own.
    const bool set = qEnvironmentVariableIsSet(name);
    // The guard acts when destroyed, so each caller keeps it in a local; it then restores the
    // variable at the end of the test, after a QSKIP or a failed check too.
    return qScopeGuard([name, set, value = qgetenv(name)] {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    });
}

// The permission checks mask out the ...User bits before comparing, so only the owner, group and
// other bits count.
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// The session's runtime folder: "run" in folder, the owner's alone, as XDG_RUNTIME_DIR.
bool useRuntimeFolder(const TempFolder& folder) {
    // mkdir fails if "run" is already there, so each case calls this once, in a fresh folder.
    if (!QDir().mkdir("run") || !QFile::setPermissions("run", kOwnerOnly)) return false;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.file("run")));
    return true;
}
} // namespace

void TestClient::missingLibraryFailsEachConnectUntilLoaded() {
    CaughtFeedback caught;
    const QStringList& errors = caught.errors;
    db::Client::useUserLockFolder();
    // A library that cannot be found makes load return false and leaves the client unloaded.
    QVERIFY(!db::Client::load("libfbclient-does-not-exist.so.2"));
    TempFolder folder;
    TfrmSonacrate w;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        openList(w);
        // Each failed open adds exactly one error: one after the first attempt, two after the
        // second.
        QCOMPARE(errors.size(), attempt);
        QCOMPARE(errors.last(), QStringLiteral("InterBase Client GDS32.DLL is not installed."));
        QVERIFY(!w.dsMP3.isOpen());
        QCOMPARE(w.dsMP3.rowCount(), 0);
    }
    // A failed open must not create the database file either.
    QVERIFY(!QFile::exists("test.gdb"));
    // With the default library the load succeeds, and the next open adds no error: the count stays
    // at 2.
    QVERIFY(db::Client::load());
    openList(w);
    QCOMPARE(errors.size(), 2);
    QVERIFY(w.dsMP3.isOpen());
}

void TestClient::lockFolderFollowsTheFile_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("created"); // a/test.gdb is made between the two
    QTest::addColumn<bool>("same");
    // "@" is the test's folder; a/test.gdb, linked -> a, deep -> a/sub, a/link.gdb -> test.gdb.
    QTest::newRow("dotted and absolute") << "./a/test.gdb"
                                         << "@/a/test.gdb" << false << true;
    // The file only appears between the two lookups, so the folder must not depend on whether the
    // file exists yet.
    QTest::newRow("before and after it exists") << "a/test.gdb"
                                                << "a/test.gdb" << true << true;
    QTest::newRow("through a linked folder") << "linked/test.gdb"
                                             << "a/test.gdb" << false << true;
    QTest::newRow("up from a linked folder") << "deep/../test.gdb"
                                             << "a/test.gdb" << false << true;
    // a/link.gdb points to test.gdb next to it, which is a/test.gdb; before that file is made the
    // link dangles, yet it must give the same folder as the file.
    QTest::newRow("a link to the file, made later") << "a/link.gdb"
                                                    << "@/a/test.gdb" << true << true;
    // A different name in the same folder, or the same name in another folder, must give a
    // different lock folder.
    QTest::newRow("another name") << "a/other.gdb"
                                  << "a/test.gdb" << true << false;
    QTest::newRow("the same name elsewhere") << "b/test.gdb"
                                             << "a/test.gdb" << true << false;
}

// Every process of one database shares its engine's locks, and no other database does.
void TestClient::lockFolderFollowsTheFile() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, created);
    QFETCH(bool, same);
    TempFolder folder;
    QVERIFY(QDir().mkpath("a/sub") && QDir().mkpath("b"));
    QVERIFY(QFile::link("a", "linked") && QFile::link("a/sub", "deep"));
    QVERIFY(QFile::link("test.gdb", "a/link.gdb"));
    // The path is taken by value, so replacing "@" with the absolute folder leaves the fetched
    // string as it was.
    const auto at = [&](QString path) { return path.replace('@', folder.path()); };
    const QString before = db::Client::lockFolderFor(at(first));
    if (created) writeFile("a/test.gdb", "x");
    const QString after = db::Client::lockFolderFor(at(second));
    QCOMPARE(before == after, same);
    // The lock folder is absolute, sits in a folder named "firebird", and is named by 16 lowercase
    // hex digits.
    QVERIFY2(QFileInfo(before).isAbsolute() && QFileInfo(before).path().endsWith("/firebird"),
             qPrintable(before));
    QVERIFY2(QRegularExpression("^[0-9a-f]{16}$").match(QFileInfo(before).fileName()).hasMatch(),
             qPrintable(before));
}

// The folder is made private; a folder set by FIREBIRD_LOCK wins.
void TestClient::userLockFolderIsPrivate() {
    TempFolder folder;
    const auto keepLock = keepVariable("FIREBIRD_LOCK");
    const auto keepRuntime = keepVariable("XDG_RUNTIME_DIR");
    QVERIFY(useRuntimeFolder(folder));
    // With FIREBIRD_LOCK unset the user folder is chosen; when it is set, the call leaves it
    // alone, as the end of this case checks.
    qunsetenv("FIREBIRD_LOCK");
    db::Client::useUserLockFolder();
    const QString chosen = qEnvironmentVariable("FIREBIRD_LOCK");
    QCOMPARE(chosen, db::Client::lockFolderFor(folder.file("test.gdb")));
    QVERIFY2(chosen.startsWith(folder.file("run/firebird/")), qPrintable(chosen));
    // Both the chosen folder and its parent, the "firebird" folder under run, must be the owner's
    // alone.
    for (const QString& made : {chosen, QFileInfo(chosen).path()})
        QCOMPARE(QFileInfo(made).permissions() &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("FIREBIRD_LOCK", "/chosen/elsewhere");
    db::Client::useUserLockFolder();
    QCOMPARE(qgetenv("FIREBIRD_LOCK"), QByteArray("/chosen/elsewhere"));
}

void TestClient::sharedEngineRoot_data() {
    QTest::addColumn<QString>("before"); // what is in the way when the program starts
    QTest::addColumn<bool>("used");
    QTest::newRow("nothing yet") << "" << true;
    QTest::newRow("no cache folder yet") << "cache" << true;
    QTest::newRow("earlier root, stale link and config") << "stale" << true;
    QTest::newRow("root open to others") << "open" << true;
    QTest::newRow("root is a link") << "link" << false;
    QTest::newRow("parent writable by others") << "parent" << false;
    QTest::newRow("another user's root") << "foreign" << false;
    QTest::newRow("FIREBIRD set") << "set" << false;
}

// The engine's root is the user's alone and up to date, or FIREBIRD stays as it was.
void TestClient::sharedEngineRoot() {
    QFETCH(QString, before);
    QFETCH(bool, used);
    const QString installed = QStringLiteral(BLOBINSERTS_FIREBIRD_ROOT);
    // The shared root links to the installed engine, so without its plugins the case cannot run.
    if (!QFileInfo::exists(installed + "/plugins/libEngine12.so"))
        QSKIP("the embedded engine is not at " BLOBINSERTS_FIREBIRD_ROOT);
    // Only root can chown a folder to another user.
    if (before == "foreign" && geteuid() != 0) QSKIP("only root can give a folder away");
    TempFolder folder;
    const auto keepEngine = keepVariable("FIREBIRD");
    const auto keepRuntime = keepVariable("XDG_RUNTIME_DIR");
    const auto keepCache = keepVariable("XDG_CACHE_HOME");
    QVERIFY(useRuntimeFolder(folder));
    if (before == "cache") { // a fresh account without a session runtime folder
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(folder.file("home/.cache")));
    }
    qunsetenv("FIREBIRD");
    // The root lies under XDG_RUNTIME_DIR, or under XDG_CACHE_HOME when there is no runtime
    // folder: run/blobinserts/engine or home/.cache/blobinserts/engine.
    const QString root = folder.file(before == "cache" ? "home/.cache/blobinserts/engine"
                                                       : "run/blobinserts/engine");
    // Asked before any setup, so the cases below plant their obstacles at the very path the code
    // will use.
    QCOMPARE(db::Client::sharedEngineRoot(), root);
    // Every case that places something in the way needs the parent; "cache" leaves it to the code.
    if (!before.isEmpty() && before != "set" && before != "cache")
        QVERIFY(QDir().mkpath("run/blobinserts"));
    if (before == "stale") {
        QVERIFY(QDir().mkdir(root));
        // A dangling plugins link and a config with the wrong mode, both of which useSharedEngine
        // must replace.
        QVERIFY(QFile::link("/nonexistent", root + "/plugins"));
        writeFile(root + "/firebird.conf", "ServerMode = Super\n");
    }
    if (before == "open") {
        QVERIFY(QDir().mkdir(root));
        QVERIFY(QFile::setPermissions(root, kOwnerOnly | QFile::ReadOther | QFile::ExeOther));
    }
    if (before == "link") {
        QVERIFY(QDir().mkdir("elsewhere"));
        QVERIFY(QFile::link(folder.file("elsewhere"), root));
    }
    if (before == "parent")
        QVERIFY(QFile::setPermissions("run/blobinserts",
                                      kOwnerOnly | QFile::WriteGroup | QFile::WriteOther));
    if (before == "foreign") {
        QVERIFY(QDir().mkdir(root));
        // Gives the root to another user and group.
        QCOMPARE(::chown(QFile::encodeName(root).constData(), 65534, 65534), 0);
    }
    if (before == "set") qputenv("FIREBIRD", "/chosen/root");

    QCOMPARE(db::Client::useSharedEngine(), used);
    if (!used) {
        // When refused, FIREBIRD stays as it was: "/chosen/root" for "set" and unset otherwise,
        // and nothing is written through a link to "elsewhere".
        QCOMPARE(qgetenv("FIREBIRD"), before == "set" ? QByteArray("/chosen/root") : QByteArray());
        QVERIFY(!QFileInfo::exists("elsewhere/firebird.conf"));
        return;
    }
    QCOMPARE(qEnvironmentVariable("FIREBIRD"), root);
    QCOMPARE(QFileInfo(root).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             kOwnerOnly);
    // Each of these four entries must be a link to the same entry in the installed engine.
    for (const QString name : {"plugins", "intl", "firebird.msg", "plugins.conf"})
        QCOMPARE(QFileInfo(root + '/' + name).symLinkTarget(), installed + '/' + name);
    const QStringList config = QString::fromUtf8(readFile(root + "/firebird.conf")).split('\n');
    // The engine takes the first setting of a name: ours of the mode must come before the
    // installed file.
    const qsizetype mode = config.indexOf("ServerMode = SuperClassic");
    QVERIFY(mode >= 0);
    QVERIFY(mode < config.indexOf("include " + installed + "/firebird.conf"));
    // Exactly one mode line, so the stale "ServerMode = Super" was not kept.
    QCOMPARE(config.filter("ServerMode").size(), 1);
}

QTEST_MAIN(TestClient)
#include "tst_client.moc"
