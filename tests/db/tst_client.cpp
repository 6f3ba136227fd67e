#include "TestSupport.h"
#include "WindowDriver.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

// Runs in a process of its own: the client library is loaded once per process. The cases after
// the first load nothing.
class TestClient : public QObject {
    Q_OBJECT
private slots:
    void missingLibraryFailsEachConnectUntilLoaded();
    void lockFolderFollowsTheFile_data();
    void lockFolderFollowsTheFile();
    void userLockFolderIsPrivate();
};

void TestClient::missingLibraryFailsEachConnectUntilLoaded() {
    CaughtFeedback caught;
    const QStringList& errors = caught.errors;
    db::Client::useUserLockFolder();
    QVERIFY(!db::Client::load("libfbclient-does-not-exist.so.2"));
    TempFolder folder;
    TfrmSonacrate w;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        openList(w);
        QCOMPARE(errors.size(), attempt);
        QCOMPARE(errors.last(), QStringLiteral("InterBase Client GDS32.DLL is not installed."));
        QVERIFY(!w.dsMP3.isOpen());
        QCOMPARE(w.dsMP3.rowCount(), 0);
    }
    QVERIFY(!QFile::exists("test.gdb"));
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
    QTest::newRow("before and after it exists") << "a/test.gdb"
                                                << "a/test.gdb" << true << true;
    QTest::newRow("through a linked folder") << "linked/test.gdb"
                                             << "a/test.gdb" << false << true;
    QTest::newRow("up from a linked folder") << "deep/../test.gdb"
                                             << "a/test.gdb" << false << true;
    QTest::newRow("a link to the file, made later") << "a/link.gdb"
                                                    << "@/a/test.gdb" << true << true;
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
    const auto at = [&](QString path) { return path.replace('@', folder.path()); };
    const QString before = db::Client::lockFolderFor(at(first));
    if (created) writeFile("a/test.gdb", "x");
    const QString after = db::Client::lockFolderFor(at(second));
    QCOMPARE(before == after, same);
    QVERIFY2(QFileInfo(before).isAbsolute() && QFileInfo(before).path().endsWith("/firebird"),
             qPrintable(before));
    QVERIFY2(QRegularExpression("^[0-9a-f]{16}$").match(QFileInfo(before).fileName()).hasMatch(),
             qPrintable(before));
}

// The folder is made private; a folder set by FIREBIRD_LOCK wins.
void TestClient::userLockFolderIsPrivate() {
    TempFolder folder;
    // Put back as found: an empty variable is not an unset one.
    const auto keep = [](const char* name) {
        const bool set = qEnvironmentVariableIsSet(name);
        return qScopeGuard([name, set, value = qgetenv(name)] {
            if (set)
                qputenv(name, value);
            else
                qunsetenv(name);
        });
    };
    const auto keepLock = keep("FIREBIRD_LOCK");
    const auto keepRuntime = keep("XDG_RUNTIME_DIR");
    QVERIFY(QDir().mkdir("run"));
    QVERIFY(QFile::setPermissions("run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.file("run")));
    qunsetenv("FIREBIRD_LOCK");
    db::Client::useUserLockFolder();
    const QString chosen = qEnvironmentVariable("FIREBIRD_LOCK");
    QCOMPARE(chosen, db::Client::lockFolderFor(folder.file("test.gdb")));
    QVERIFY2(chosen.startsWith(folder.file("run/firebird/")), qPrintable(chosen));
    for (const QString& made : {chosen, QFileInfo(chosen).path()})
        QCOMPARE(QFileInfo(made).permissions() &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("FIREBIRD_LOCK", "/chosen/elsewhere");
    db::Client::useUserLockFolder();
    QCOMPARE(qgetenv("FIREBIRD_LOCK"), QByteArray("/chosen/elsewhere"));
}

QTEST_MAIN(TestClient)
#include "tst_client.moc"
