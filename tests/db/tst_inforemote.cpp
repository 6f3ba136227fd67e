// TEST_INFO on a Firebird server over TCP/IP, for a login that may not use it: the private
// server of the test fixture (tests/server/start.sh).
#include "TestSupport.h"
#include "db/Client.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Session.h"
#include "db/Settings.h"
#include "db/Transaction.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace db;

class TestInfoRemote : public QObject {
    Q_OBJECT
    QHash<QString, QString> m_server; // PID, PORT, PASSWORD, DATA

    // Builds a TCP connection string in Firebird's host/port:path form. The file path is resolved
    // on the server side.
    QString databaseOf(const QString& file) const {
        return QStringLiteral("127.0.0.1/") + m_server.value(QStringLiteral("PORT")) +
               QLatin1Char(':') + file;
    }
    // A connection as SYSDBA with the fixture's password, returned unconnected.
    Connection admin(const QString& file) const {
        Connection connection;
        connection.setParams(
            {QStringLiteral("PATH=") + databaseOf(file), QStringLiteral("USER NAME=SYSDBA"),
             QStringLiteral("PASSWORD=") + m_server.value(QStringLiteral("PASSWORD")),
             QStringLiteral("SERVER=localhost")});
        return connection;
    }
    // Opens a session as the given login on an existing database. Unlike a fresh local session, it
    // installs no creation hook, so the database must already be there.
    std::unique_ptr<Session> session(const QString& file, const QString& user,
                                     const QString& password) const {
        auto s = std::make_unique<Session>();
        Settings settings;
        settings.user = user;
        settings.password = password;
        settings.database = databaseOf(file);
        s->connection().setParams(settings.connectionParams());
        ListRows list;
        s->open(100, {}, list);
        return s;
    }
    // Reads the first column of the first row as an int, in a read-only, read-committed
    // transaction so it sees what others have committed.
    static int scalar(Connection& connection, const QString& sql) {
        Transaction reading(connection, Transaction::Mode::ReadCommittedReadOnly);
        Query q(reading);
        q.setSql(sql);
        q.open();
        q.fetch(1);
        return q.value(0, 0).toInt();
    }

private slots:
    void initTestCase() {
        const QString statePath = qEnvironmentVariable("BLOBINSERTS_SERVER_STATE");
        if (statePath.isEmpty()) QSKIP("needs the server fixture: run through ctest");
        QFile state(statePath);
        QVERIFY2(state.open(QIODevice::ReadOnly), qPrintable(statePath));
        for (const QByteArray& line : state.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            // Each state line is KEY=VALUE split at the first '='. Lines without '=' or with an
            // empty key are ignored.
            if (eq > 0)
                m_server.insert(QString::fromUtf8(line.left(eq)),
                                QString::fromUtf8(line.mid(eq + 1)));
        }
        QVERIFY(!m_server.value(QStringLiteral("PORT")).isEmpty());
        loadClient();
    }
    void loginWithoutTheRightWorksAsBefore();
};

// The table was made by the administrator and not granted: another login stores, renames,
// deletes and commits as before, and the session says it has no info, without failing.
void TestInfoRemote::loginWithoutTheRightWorksAsBefore() {
    // The database goes under the server's DATA folder because the server process, not the test,
    // opens the file.
    QTemporaryDir dir(m_server.value(QStringLiteral("DATA")) + QStringLiteral("/info-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("x.fdb"));
    // The login and password derive from the process id, so concurrent runs against the same
    // server do not collide on the user name.
    const QString user = QStringLiteral("INFO_%1").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw%1").arg(QCoreApplication::applicationPid() % 9973);
    {
        Connection connection = admin(file);
        Transaction transaction(connection);
        Script script(connection, transaction);
        script.setText(Script::creationScript());
        script.execute();
        transaction.commit();
    }
    Connection boss = admin(file);
    {
        Transaction granting(boss);
        granting.executeImmediate(
            QStringLiteral("CREATE USER %1 PASSWORD '%2'").arg(user, password));
        granting.commit();
    }
    // Drops the user whenever the test function leaves, including after a failed QVERIFY. Errors
    // are swallowed so the cleanup never throws.
    const auto dropUser = qScopeGuard([&] {
        try {
            Transaction dropping(boss);
            dropping.executeImmediate(QStringLiteral("DROP USER %1").arg(user));
            dropping.commit();
        } catch (const Error&) {
        }
    });
    {
        Transaction granting(boss);
        granting.executeImmediate(
            QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON TEST TO %1").arg(user));
        granting.executeImmediate(
            QStringLiteral("GRANT USAGE ON GENERATOR TEST_ID_GEN TO %1").arg(user));
        // The trigger also needs the generator right, because it draws ids for the other login's
        // inserts.
        granting.executeImmediate(
            QStringLiteral("GRANT USAGE ON GENERATOR TEST_ID_GEN TO TRIGGER SET_TEST_ID"));
        granting.commit();
    }
    // The administrator's first session makes the table; it grants it to nobody.
    {
        auto s =
            session(file, QStringLiteral("SYSDBA"), m_server.value(QStringLiteral("PASSWORD")));
        QVERIFY(s->hasInfo());
        s->end();
    }
    TempFolder folder;
    writeFile(folder.file(QStringLiteral("a.mp3")), randomBytes(5000, 1));
    writeFile(folder.file(QStringLiteral("b.mp3")), randomBytes(6000, 2));
    auto s = session(file, user, password);
    // This login has no rights on TEST_INFO, so the session reports no info instead of failing.
    QVERIFY(!s->hasInfo());
    StoreRun run;
    s->drop({folder.file(QStringLiteral("a.mp3")), folder.file(QStringLiteral("b.mp3"))}, run);
    QCOMPARE(run.stored, 2);
    QVERIFY(run.failures.empty());
    CommitRun committed;
    s->commit(committed);
    const TitleRows rows = s->rowsTitled(QStringLiteral("a.mp3"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(s->rename(rows.id(0), QStringLiteral("c.mp3")), QStringLiteral("c.mp3"));
    s->remove({qint64(s->rowsTitled(QStringLiteral("b.mp3")).id(0))});
    s->commit(committed);
    // Without info, backfill finds nothing to do and verify checks no rows; both return cleanly.
    QCOMPARE(s->backfill(8), 0);
    const VerifyRun verified = s->verify({});
    QCOMPARE(verified.checked, 0);
    QVERIFY(verified.differs.isEmpty());
    s->end();
    // Checked as the administrator: only c.mp3 remains in TEST, and the other login's stores,
    // rename and delete left TEST_INFO empty.
    QCOMPARE(scalar(boss, QStringLiteral("SELECT COUNT(*) FROM TEST")), 1);
    QCOMPARE(scalar(boss, QStringLiteral("SELECT COUNT(*) FROM TEST_INFO")), 0);
}

QTEST_GUILESS_MAIN(TestInfoRemote)
#include "tst_inforemote.moc"
