// The program against a Firebird server over TCP/IP: a private server on 127.0.0.1, started by
// the test fixture (tests/server/start.sh), which writes its PID, port and password to a file.
#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/LinkCutter.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Transaction.h"
#include "db/Writers.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <ibase.h>
#include <memory>
#include <signal.h>

namespace row = db::storedfile;

class TestRemote : public QObject, public CaughtFeedback {
    Q_OBJECT
public:
    QString statePath;
    QHash<QString, QString> server; // PID, PORT, PASSWORD, DATA

    bool readState() {
        server.clear();
        QFile file(statePath);
        if (!file.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                server.insert(QString::fromUtf8(line.left(eq)),
                              QString::fromUtf8(line.mid(eq + 1)));
        }
        return !server.value("PORT").isEmpty() && !server.value("PASSWORD").isEmpty();
    }

    // Runs the fixture's start script again: the same folder, password and databases.
    void restartServer() {
        QProcess start;
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start("bash", {qEnvironmentVariable("BLOBINSERTS_SERVER_START"),
                             QFileInfo(statePath).path()});
        QVERIFY(start.waitForFinished(-1));
        QVERIFY2(start.exitCode() == 0, start.readAll().constData());
        QVERIFY(readState());
    }

    QString password() const { return server.value("PASSWORD"); }

    // A database file in the server's own folder, unique to the test.
    QString databaseFile(const QTemporaryDir& dir) const { return dir.filePath("x.fdb"); }

    db::Settings settings(const QString& file) const {
        db::Settings s;
        s.user = "SYSDBA";
        s.password = password();
        s.database = "127.0.0.1/" + server.value("PORT") + ':' + file;
        return s;
    }

    // An attachment of the test's own to the database, as the server's administrator;
    // "host/port:path" as a plain path, so that a CREATE DATABASE in a script names the server.
    db::Connection adminConnection(const QString& file) const {
        db::Connection connection;
        connection.setParams({"PATH=" + settings(file).database, "USER NAME=SYSDBA",
                              "PASSWORD=" + password(), "SERVER=localhost"});
        return connection;
    }

    // Creates the database on the server with the program's own creation script.
    void createRemote(const QString& file) {
        db::Connection connection = adminConnection(file);
        db::Transaction transaction(connection);
        db::Script script(connection, transaction);
        script.setText(db::Script::creationScript());
        try {
            script.execute();
            transaction.commit();
        } catch (const db::Error& e) {
            QFAIL(qPrintable(e.text()));
        }
        QVERIFY(QFileInfo::exists(file));
    }

    // A database of the test's own in the server's folder, made by the creation script; empty
    // when it could not be.
    QString freshRemote(const QTemporaryDir& dir) {
        if (!dir.isValid()) return {};
        const QString file = databaseFile(dir);
        createRemote(file);
        return QFileInfo::exists(file) ? file : QString();
    }

    // How the window reaches its database: "TCPv4" through the server, empty when embedded.
    static QString protocolOf(TfrmSonacrate& w) {
        db::Query query(w.IB_Transaction);
        query.setSql("SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS"
                     " WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
        try {
            query.open();
            query.fetchAll();
        } catch (const db::Error& e) {
            return e.text();
        }
        return query.value(0, 0).toString().trimmed();
    }

    // The settings of a window that reaches the server through link.
    db::Settings settingsThrough(const LinkCutter& link, const QString& file) const {
        db::Settings s = settings(file);
        s.database = "127.0.0.1/" + QString::number(link.port()) + ':' + file;
        return s;
    }

    // Files of noise in folder, named f0.wav on.
    static QStringList noiseFiles(const TempFolder& folder, int count) {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = folder.file(QStringLiteral("f%1.wav").arg(i));
            writeFile(path, randomBytes(100000 + i, quint32(i + 1)));
            paths << path;
        }
        return paths;
    }

    // Waits until the server holds no attachment but the one asking.
    void awaitNoOtherAttachment(const QString& file) {
        db::Connection other = adminConnection(file);
        int left = -1;
        for (int i = 0; i < 200 && left != 0; ++i) {
            db::Transaction looking(other, db::Transaction::Mode::ReadCommittedReadOnly);
            db::Query count(looking);
            count.setSql("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                         "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
            count.open();
            count.fetch(1);
            left = count.value(0, 0).toInt();
            count.close();
            looking.commit();
            if (left) QTest::qWait(50);
        }
        QCOMPARE(left, 0);
    }

    // Transactions of the database in limbo, and the titles stored, each as often as it is.
    QPair<int, QStringList> limboAndTitles(const QString& file) {
        db::Connection other = adminConnection(file);
        db::Transaction looking(other, db::Transaction::Mode::ReadCommittedReadOnly);
        db::Query limbo(looking);
        limbo.setSql("SELECT COUNT(*) FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1");
        limbo.open();
        limbo.fetch(1);
        const int waiting = limbo.value(0, 0).toInt();
        limbo.close();
        db::Query rows(looking);
        rows.setSql("SELECT MP3TITLE FROM TEST");
        rows.open();
        rows.fetchAll();
        QStringList out;
        for (int r = 0; r < rows.rowCount(); ++r)
            out << rows.value(r, 0).toString();
        rows.close();
        out.sort();
        return {waiting, out};
    }

    // Stores the files and commits them with "Close".
    void storeAndCommit(const QString& database, const QStringList& paths) {
        auto w = makeWindow(settings(database));
        openList(*w);
        for (const QString& path : paths)
            store(*w, path);
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(!w->isVisible());
    }

private slots:
    void initTestCase() {
        statePath = qEnvironmentVariable("BLOBINSERTS_SERVER_STATE");
        if (statePath.isEmpty()) QSKIP("needs the server fixture: run through ctest");
        QVERIFY2(readState(), qPrintable("no server state in " + statePath));
        QCOMPARE(::kill(server.value("PID").toInt(), 0), 0);
        loadClient();
    }
    void init() { errors.clear(); }
    void cleanup() {
        // Whatever went wrong, no message gives the password away.
        for (const QString& text : std::as_const(errors))
            QVERIFY2(!text.contains(password()), qPrintable(text));
    }

    void firstRunNeverCreatesOverNetwork_data();
    void firstRunNeverCreatesOverNetwork();
    void storeAndSaveRoundTrip();
    void sideBySideSavesOnTwoDesktops();
    void saveOfARowAnotherDesktopDeleted();
    void loginRefused_data();
    void loginRefused();
    // Kills the server; stays last.
    void serverStopsDuringStore();
    void restartUnderOpenWindow();
    void deleteConflictIsAllOrNothing();
    void renameConflictLosesNothing();
    void refreshShowsOthersCommits();
    void idleWindowHoldsNothingBack();
    void twoDesktopsStoreAtOnce();
    void dropSideBySideKeptTogether();
    void lostCommitAnswerIsAskedAfter_data();
    void lostCommitAnswerIsAskedAfter();
    void partsLeftWaitingAfterTheDecision();
    void lostWriterKeepsNothingOfTheRun_data();
    void lostWriterKeepsNothingOfTheRun();
};

void TestRemote::firstRunNeverCreatesOverNetwork_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("no database on the server") << false;
    QTest::newRow("database on the server") << true;
}

void TestRemote::firstRunNeverCreatesOverNetwork() {
    QFETCH(bool, exists);
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/firstrun-XXXXXX");
    QVERIFY(remote.isValid());
    const QString file = databaseFile(remote);
    if (exists) createRemote(file);
    const qint64 size = QFileInfo(file).size();

    auto w = makeWindow(settings(file));
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    if (exists) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(w->dsMP3.isOpen());
        QCOMPARE(w->dsMP3.rowCount(), 0);
        QCOMPARE(QFileInfo(file).size(), size);
    } else {
        QCOMPARE(errors.size(), 1);
        QCOMPARE(codeOf(errors[0]), isc_io_error);
        QVERIFY(!w->dsMP3.isOpen());
        QVERIFY(!QFileInfo::exists(file));
    }
    // Nor was a local database made instead.
    QVERIFY(QDir(local.path()).isEmpty());
}

// Store and save through the server, several segments each way; the sizes and segment edges
// are the database suite's (blobRoundTrip).
void TestRemote::storeAndSaveRoundTrip() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/roundtrip-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    const QByteArray bytes = randomBytes(4 * 1024 * 1024 + 3, 11);
    writeFile(local.file("in.wav"), bytes);
    storeAndCommit(file, {local.file("in.wav")});

    auto w = makeWindow(settings(file));
    openList(*w);
    QCOMPARE(protocolOf(*w), QStringLiteral("TCPv4"));
    QCOMPARE(titles(*w), QStringList{"in.wav"});
    saveRow(*w, 0, local.file("out.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(readFile(local.file("out.wav")), bytes);
}

// Saves read side by side on extra attachments (told to join whatever the round trip): one
// desktop saves what another committed, and its own uncommitted store, which only its own
// transaction sees.
void TestRemote::sideBySideSavesOnTwoDesktops() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/sidereads-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    const QByteArray committed = randomBytes(3 * 1024 * 1024 + 7, 21);
    const QByteArray pending = randomBytes(2 * 1024 * 1024 + 1, 22);
    writeFile(local.file("committed.wav"), committed);
    writeFile(local.file("pending.wav"), pending);
    storeAndCommit(file, {local.file("committed.wav")});

    auto a = makeWindow(settings(file));
    auto b = makeWindow(settings(file));
    for (TfrmSonacrate* w : {a.get(), b.get()}) {
        w->jobs().sideMinRoundTripNs = 0;
        w->jobs().sideRangeBytes = 65535;
        openList(*w);
    }
    saveRow(*a, rowTitled(*a, "committed.wav"), local.file("a.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(readFile(local.file("a.wav")) == committed);
    // The lanes of a stay attached for its next save: more attachments than the two windows.
    db::Connection other = adminConnection(file);
    db::Transaction transaction(other);
    db::Query count(transaction);
    count.setSql("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                 "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    count.open();
    count.fetch(1);
    QVERIFY2(count.value(0, 0).toInt() > 2, qPrintable(count.value(0, 0).toString()));
    count.close();

    store(*b, local.file("pending.wav"));
    saveRow(*b, rowTitled(*b, "pending.wav"), local.file("b.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(readFile(local.file("b.wav")) == pending);
    clickClose(*b);
}

// The window still lists a row that another desktop has deleted since: its side-by-side save
// says so by the row's title and leaves the old file as it was.
void TestRemote::saveOfARowAnotherDesktopDeleted() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/gone-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    writeFile(local.file("gone.wav"), randomBytes(3 * 1024 * 1024 + 3, 23));
    storeAndCommit(file, {local.file("gone.wav")});
    auto a = makeWindow(settings(file));
    a->jobs().sideMinRoundTripNs = 0;
    a->jobs().sideRangeBytes = 65535;
    openList(*a);
    const int row = rowTitled(*a, "gone.wav");
    QVERIFY(row >= 0);

    auto b = makeWindow(settings(file));
    openList(*b);
    b->askDelete = [](int) { return QMessageBox::Yes; };
    b->deleteChosen();
    waitIdle(*b);
    clickClose(*b);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));

    writeFile(local.file("out.wav"), "the old file");
    saveRow(*a, row, local.file("out.wav"));
    QCOMPARE(errors, QStringList{"gone.wav was deleted or changed by another desktop while it was "
                                 "being saved; nothing was written."});
    QCOMPARE(readFile(local.file("out.wav")), QByteArray("the old file"));
    QCOMPARE(QDir(local.path()).entryList({"out.wav*"}, QDir::Files | QDir::Hidden),
             QStringList{"out.wav"});
}

void TestRemote::loginRefused_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("ownPassword"); // the server's SYSDBA password, else "pass"
    QTest::addColumn<QString>("pass");
    QTest::addColumn<bool>("exists");
    QTest::newRow("wrong password") << "SYSDBA" << false << "Wr0ng-pass-5521" << true;
    QTest::newRow("wrong password, no database") << "SYSDBA" << false << "Wr0ng-pass-5521" << false;
    QTest::newRow("empty password") << "SYSDBA" << false << QString() << true;
    QTest::newRow("unknown user") << "NOBODY_HERE" << true << QString() << true;
}

void TestRemote::loginRefused() {
    QFETCH(QString, user);
    QFETCH(bool, ownPassword);
    QFETCH(QString, pass);
    QFETCH(bool, exists);
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/login-XXXXXX");
    QVERIFY(remote.isValid());
    const QString file = databaseFile(remote);
    if (exists) createRemote(file);
    writeFile(local.file("a.mp3"), "abc");

    db::Settings s = settings(file);
    s.user = user;
    if (!ownPassword) s.password = pass;
    auto w = makeWindow(s);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(codeOf(errors[0]), isc_login);
    QVERIFY(!w->dsMP3.isOpen());
    QCOMPARE(QFileInfo::exists(file), exists);
    // A store tries to log in again and is refused the same way.
    store(*w, local.file("a.mp3"));
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors[1], errors[0]);
    QVERIFY(!w->isBusy());
    QVERIFY(!w->qmp3.isInserting());
    for (const QString& text : std::as_const(errors))
        QVERIFY2(pass.isEmpty() || !text.contains(pass), qPrintable(text));
}

void TestRemote::serverStopsDuringStore() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/crash-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    writeFile(local.file("first.wav"), randomBytes(3 << 20, 5));
    writeFile(local.file("second.mp3"), randomBytes(70000, 6));
    writeFile(local.file("uncommitted.mp3"), "not committed");
    {
        // Sparse: streamed like any file, yet no disk space used.
        QFile big(local.file("big.wav"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(200LL << 20));
    }
    storeAndCommit(file, {local.file("first.wav"), local.file("second.mp3")});

    {
        auto w = makeWindow(settings(file));
        openList(*w);
        store(*w, local.file("uncommitted.mp3"));
        QVERIFY(errors.isEmpty());
        const int pid = server.value("PID").toInt();
        // Killed at the first moment the store lets events run.
        w->chooseFileToStore = [&] {
            QTimer::singleShot(0, [pid] { ::kill(pid, SIGKILL); });
            return local.file("big.wav");
        };
        QStringList offered;
        w->askStoreAgain = [&](const QStringList& paths, QMessageBox::StandardButton) {
            offered = paths;
            return QMessageBox::No;
        };
        w->btn_TestIt->click();
        waitIdle(*w);
        // The first failure says what the lost attachment took with it, by title, and offers
        // the files again; the reconnect it tries at once fails while the server is down.
        QVERIFY2(errors.size() == 2, qPrintable(errors.join("\n--\n")));
        QCOMPARE(errors[0], QStringLiteral("The connection to the server was lost; this stored "
                                           "file was not kept:\nuncommitted.mp3\nbig.wav (being "
                                           "stored)"));
        QCOMPARE(offered, (QStringList{local.file("uncommitted.mp3"), local.file("big.wav")}));
        QVERIFY2(codeOf(errors[1]) != 0, qPrintable(errors[1]));
        QVERIFY(!w->isBusy());
        QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
        QVERIFY(w->btn_TestIt->isEnabled());
        QVERIFY(w->pbProgress->isHidden());
        QVERIFY(!w->qmp3.isInserting());
        QVERIFY(!w->IB_Connection1.isConnected());

        // Once the server is back the next activation connects afresh; stores work at once,
        // and "Close" keeps them without a question.
        restartServer();
        openList(*w);
        QCOMPARE(errors.size(), 2);
        QCOMPARE(titles(*w), (QStringList{"first.wav", "second.mp3"}));
        store(*w, local.file("uncommitted.mp3"));
        clickClose(*w);
        QVERIFY2(errors.size() == 2, qPrintable(errors.join("\n--\n")));
        QVERIFY(!w->isVisible());
    }

    auto w = makeWindow(settings(file));
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"first.wav", "second.mp3", "uncommitted.mp3"}));
    for (int r = 0; r < 3; ++r) {
        const QString title = w->dsMP3.rows().title(r);
        saveRow(*w, r, local.file("out"));
        QCOMPARE(readFile(local.file("out")), readFile(local.file(title)));
    }
    QCOMPARE(errors.size(), 2);
}

// Renames a window's row through its command, the dialog answered with to.
static void renameRow(TfrmSonacrate& w, const QString& from, const QString& to) {
    w.askTitle = [to](const QString&) { return to; };
    w.dsMP3.setCurrentRow(rowTitled(w, from));
    w.actRename->trigger();
    waitIdle(w);
}

// Stores, a delete and a rename not yet committed when the server restarts: "Close" finds the
// attachment gone, says what was not kept, and stores the files again when asked.
void TestRemote::restartUnderOpenWindow() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/restart-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    for (const char* name : {"kept.mp3", "old.wav", "new1.mp3", "new2.wav"})
        writeFile(local.file(name), randomBytes(50000, quint32(qHash(QByteArray(name)))));
    storeAndCommit(file, {local.file("kept.mp3"), local.file("old.wav")});
    {
        auto w = makeWindow(settings(file));
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        waitIdle(*w);
        store(*w, local.file("new1.mp3"));
        store(*w, local.file("new2.wav"));
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->dsMP3.setCurrentRow(rowTitled(*w, "old.wav"));
        w->deleteChosen();
        waitIdle(*w);
        renameRow(*w, "kept.mp3", "renamed.mp3");
        QCOMPARE(titles(*w), (QStringList{"new1.mp3", "new2.wav", "renamed.mp3"}));
        QVERIFY(errors.isEmpty());
        restartServer();
        QStringList offered;
        w->askStoreAgain = [&](const QStringList& paths, QMessageBox::StandardButton) {
            offered = paths;
            return QMessageBox::Yes;
        };
        clickClose(*w);
        QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
        QCOMPARE(errors[0], QStringLiteral("The connection to the server was lost; these 2 stored "
                                           "files, 1 deletion and 1 rename were not kept:\n"
                                           "new1.mp3\nnew2.wav\nold.wav (deleted)\n"
                                           "kept.mp3 (renamed to renamed.mp3)"));
        QCOMPARE(offered, (QStringList{local.file("new1.mp3"), local.file("new2.wav")}));
        // Nothing looks kept that was not: the list is the server's, the files stored again.
        QVERIFY(w->isVisible());
        QCOMPARE(titles(*w), (QStringList{"kept.mp3", "new1.mp3", "new2.wav", "old.wav"}));
        clickClose(*w);
        QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
        QVERIFY(!w->isVisible());
    }
    auto w = makeWindow(settings(file));
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"kept.mp3", "new1.mp3", "new2.wav", "old.wav"}));
}

// Another desktop holds one of the marked rows: nothing is deleted, the box names the row, the
// list and the close question show that nothing changed.
void TestRemote::deleteConflictIsAllOrNothing() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/conflict-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    QStringList all;
    for (const char* name : {"s1", "s2", "s3", "s4"}) {
        writeFile(local.file(name), name);
        all << local.file(name);
    }
    storeAndCommit(file, all);
    auto a = makeWindow(settings(file));
    auto b = makeWindow(settings(file));
    for (auto* w : {a.get(), b.get()}) {
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
    }
    a->dsMP3.setCurrentRow(rowTitled(*a, "s2"));
    a->deleteChosen();
    waitIdle(*a);
    QCOMPARE(titles(*a), (QStringList{"s1", "s3", "s4"}));
    for (const char* name : {"s1", "s2", "s3"})
        b->IB_LookupList1->selectionModel()->select(b->dsMP3.index(rowTitled(*b, name), 0),
                                                    QItemSelectionModel::Select |
                                                        QItemSelectionModel::Rows);
    b->deleteChosen();
    waitIdle(*b);
    QCOMPARE(errors, QStringList{"Nothing was deleted: s2 was changed or deleted by another "
                                 "desktop."});
    QCOMPARE(titles(*b), (QStringList{"s1", "s2", "s3", "s4"}));
    // Nothing to keep: no question, and "Close" commits nothing of it.
    clickClose(*b);
    QVERIFY(!b->isVisible());
    a->askKeepFiles = [] { return QMessageBox::No; };
    QVERIFY(a->close());
    b = makeWindow(settings(file));
    openList(*b);
    QCOMPARE(titles(*b), (QStringList{"s1", "s2", "s3", "s4"}));
}

// Another desktop holds the row, or deleted it: the rename is refused naming the row, the list
// is read again, and what the window changed before stays to be kept.
void TestRemote::renameConflictLosesNothing() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/rename-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    QStringList all;
    for (const char* name : {"s1", "s2", "s3"}) {
        writeFile(local.file(name), name);
        all << local.file(name);
    }
    storeAndCommit(file, all);
    auto a = makeWindow(settings(file));
    auto b = makeWindow(settings(file));
    auto c = makeWindow(settings(file));
    for (auto* w : {a.get(), b.get(), c.get()})
        openList(*w);
    renameRow(*b, "s1", "b1");
    renameRow(*a, "s2", "a2");
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    // a's rename holds s2 until a commits.
    renameRow(*b, "s2", "b2");
    QCOMPARE(errors, QStringList{"s2 was not renamed: another desktop changed or deleted it."});
    QCOMPARE(titles(*b), (QStringList{"b1", "s2", "s3"}));
    a->askDelete = [](int) { return QMessageBox::Yes; };
    a->dsMP3.setCurrentRow(rowTitled(*a, "s3"));
    a->deleteChosen();
    waitIdle(*a);
    clickClose(*a);
    QVERIFY(!a->isVisible());
    // Deleted since b's transaction began; and before c's, which still lists it.
    renameRow(*b, "s3", "b3");
    QCOMPARE(errors.value(1), QStringLiteral("s3 was not renamed: another desktop changed or "
                                             "deleted it."));
    renameRow(*c, "s3", "c3");
    QCOMPARE(errors.value(2), QStringLiteral("s3 was not renamed: another desktop changed or "
                                             "deleted it."));
    QCOMPARE(errors.size(), 3);
    QCOMPARE(titles(*c), (QStringList{"a2", "s1"}));
    // b keeps its first rename; c has nothing to keep.
    clickClose(*b);
    QVERIFY(!b->isVisible());
    QVERIFY(c->close());
    auto w = makeWindow(settings(file));
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"a2", "b1"}));
    QCOMPARE(errors.size(), 3);
}

// F5 shows what another desktop committed; the current row stays on its ID.
void TestRemote::refreshShowsOthersCommits() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/refresh-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        writeFile(local.file(name), name);
    storeAndCommit(file, {local.file("a.mp3"), local.file("b.mp3")});
    auto w = makeWindow(settings(file));
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    w->dsMP3.setCurrentRow(rowTitled(*w, "b.mp3"));
    const auto current = w->dsMP3.currentId();
    storeAndCommit(file, {local.file("c.mp3")});
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3"}));
    QTest::keyClick(w.get(), Qt::Key_F5);
    waitIdle(*w);
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    QCOMPARE(w->dsMP3.currentId(), current);
    QCOMPARE(w->dsMP3.titleOf(*current), QStringLiteral("b.mp3"));
    QVERIFY(errors.isEmpty());
}

// An idle window holds back no garbage collection: rounds of store and delete in another
// window leave the server's file where the first round left it.
void TestRemote::idleWindowHoldsNothingBack() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/growth-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    writeFile(local.file("five.wav"), randomBytes(5 << 20, 9));
    auto idle = makeWindow(settings(file));
    openList(*idle);
    auto round = [&] {
        storeAndCommit(file, {local.file("five.wav")});
        auto w = makeWindow(settings(file));
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->deleteChosen();
        waitIdle(*w);
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    };
    round();
    const qint64 afterFirst = QFileInfo(file).size();
    for (int i = 0; i < 3; ++i)
        round();
    QCOMPARE(QFileInfo(file).size(), afterFirst);
    // The idle window saw every round.
    QCOMPARE(titles(*idle), QStringList());
}

// Two desktops storing at the same moment: distinct IDs, every byte of both.
void TestRemote::twoDesktopsStoreAtOnce() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/together-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    writeFile(local.file("a.wav"), randomBytes(3 << 20, 11));
    writeFile(local.file("b.wav"), randomBytes(3 << 20, 12));
    auto a = makeWindow(settings(file));
    auto b = makeWindow(settings(file));
    openList(*a);
    openList(*b);
    a->chooseFileToStore = [&] { return local.file("a.wav"); };
    b->chooseFileToStore = [&] { return local.file("b.wav"); };
    a->btn_TestIt->click();
    b->btn_TestIt->click();
    QVERIFY(a->isBusy() && b->isBusy());
    waitIdle(*a);
    waitIdle(*b);
    clickClose(*a);
    clickClose(*b);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    auto w = makeWindow(settings(file));
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"a.wav", "b.wav"}));
    QVERIFY(w->dsMP3.idAt(0) != w->dsMP3.idAt(1));
    for (int r = 0; r < 2; ++r)
        QCOMPARE(storedBytes(*w, r), readFile(local.file(w->dsMP3.rows().title(r))));
}

// A drop stored side by side over extra attachments (told to whatever the round trip): the window
// lists, plays, saves, renames and deletes those rows as its own, the other desktop sees none of
// them, and "Close" commits them all with the window's own store.
void TestRemote::dropSideBySideKeptTogether() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/writers-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    QStringList dropped;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("d%1.wav").arg(i);
        writeFile(local.file(name), randomBytes((i + 1) * 300000 + i, quint32(30 + i)));
        dropped << local.file(name);
    }
    writeFile(local.file("own.mp3"), randomBytes(90000, 29));
    storeAndCommit(file, {local.file("own.mp3")});
    writeFile(local.file("later.mp3"), randomBytes(1000, 28));

    auto a = makeWindow(settings(file));
    auto b = makeWindow(settings(file));
    a->jobs().sideMinRoundTripNs = 0;
    a->askDelete = [](int) { return QMessageBox::Yes; };
    openList(*a);
    openList(*b);
    store(*a, local.file("later.mp3"));
    a->storeDropped(dropped);
    waitIdle(*a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*a),
             (QStringList{"d0.wav", "d1.wav", "d2.wav", "d3.wav", "later.mp3", "own.mp3"}));
    // Held by the writers' attachments, beside the window's own.
    {
        db::Connection other = adminConnection(file);
        db::Transaction transaction(other);
        db::Query count(transaction);
        count.setSql("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                     "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
        count.open();
        count.fetch(1);
        QVERIFY2(count.value(0, 0).toInt() >= 6, qPrintable(count.value(0, 0).toString()));
        count.close();
    }
    // Every command finds the row where it is held.
    saveRow(*a, rowTitled(*a, "d2.wav"), local.file("saved.wav"));
    QVERIFY(readFile(local.file("saved.wav")) == readFile(dropped[2]));
    renameRow(*a, "d1.wav", "renamed.wav");
    for (const char* name : {"d3.wav", "later.mp3"})
        a->IB_LookupList1->selectionModel()->select(a->dsMP3.index(rowTitled(*a, name), 0),
                                                    QItemSelectionModel::Select |
                                                        QItemSelectionModel::Rows);
    a->deleteChosen();
    waitIdle(*a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*a), (QStringList{"d0.wav", "d2.wav", "own.mp3", "renamed.wav"}));
    // The filter and its count take the held rows in.
    a->edFilter->setText("N");
    QTRY_COMPARE(a->lblMatches->text(), QStringLiteral("2 titles match"));
    QCOMPARE(titles(*a), (QStringList{"own.mp3", "renamed.wav"}));
    a->edFilter->clear();
    waitIdle(*a);

    // The other desktop, open since before the drop, and one opened now.
    auto c = makeWindow(settings(file));
    openList(*c);
    QCOMPARE(titles(*c), QStringList{"own.mp3"});
    QCOMPARE(titles(*b), QStringList{"own.mp3"});
    clickClose(*a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(!a->jobs().isRunning());
    b = makeWindow(settings(file));
    openList(*b);
    QCOMPARE(titles(*b), (QStringList{"d0.wav", "d2.wav", "own.mp3", "renamed.wav"}));
    QCOMPARE(storedBytes(*b, rowTitled(*b, "renamed.wav")), readFile(dropped[1]));
    QCOMPARE(storedBytes(*b, rowTitled(*b, "d0.wav")), readFile(dropped[0]));
}

void TestRemote::lostCommitAnswerIsAskedAfter_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("reachable"); // the server, once the link broke
    // One file goes over the window's own attachment, committed in one phase; a drop over
    // writers of their own, committed in two.
    QTest::newRow("one phase") << 1 << true;
    QTest::newRow("two phases") << 8 << true;
    // Nobody can say what the server did: nothing is offered by default.
    QTest::newRow("two phases, server out of reach") << 8 << false;
}

// The server commits "Close", and the link breaks before its answer arrives: once connected
// again the window learns that it was kept, says so, offers nothing again and closes; every file
// is there once and nothing waits. When it cannot connect again it says that it cannot tell, and
// the offer to store the files again defaults to No.
void TestRemote::lostCommitAnswerIsAskedAfter() {
    QFETCH(int, files);
    QFETCH(bool, reachable);
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/lostanswer-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    LinkCutter link(quint16(server.value("PORT").toUShort()));
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    const QStringList paths = noiseFiles(local, files);
    auto w = makeWindow(settingsThrough(link, file));
    w->jobs().sideMinRoundTripNs = 0;
    // Shown, so that its closing shows.
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    openList(*w);
    if (files == 1) {
        store(*w, paths[0]);
    } else {
        w->storeDropped(paths);
        waitIdle(*w);
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    bool asked = false;
    QMessageBox::StandardButton preset = QMessageBox::NoButton;
    w->askStoreAgain = [&](const QStringList& offered, QMessageBox::StandardButton button) {
        asked = true;
        preset = button;
        return offered == paths ? button : QMessageBox::Cancel;
    };
    db::onDecidingCommit = [&](bool answered) {
        if (answered) return;
        link.dropNextAnswer();
        link.setRefusing(!reachable);
    };
    clickClose(*w);
    db::onDecidingCommit = {};
    QVERIFY(link.cuts() > 0);
    if (!reachable) {
        // The reconnect fails and says so; then what became of the commit cannot be told.
        QVERIFY2(errors.size() == 2, qPrintable(errors.join("\n--\n")));
        QVERIFY2(codeOf(errors[0]) != 0, qPrintable(errors[0]));
        QVERIFY2(errors[1].startsWith("The connection to the server was lost during the commit; "
                                      "whether these 8 stored files were kept cannot be told:\n"
                                      "f0.wav"),
                 qPrintable(errors[1]));
        QVERIFY(asked);
        QCOMPARE(preset, QMessageBox::No);
        QVERIFY(w->isVisible());
        // Once it can be reached, the list shows what the server kept, each file once.
        link.setRefusing(false);
        awaitNoOtherAttachment(file);
        openList(*w);
        QCOMPARE(titles(*w).size(), files);
        clickClose(*w);
        QVERIFY(!w->isVisible());
        w.reset();
        QCOMPARE(limboAndTitles(file).second.size(), files);
        return;
    }
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    const QString what = files == 1 ? QStringLiteral("this stored file was")
                                    : QStringLiteral("these 8 stored files were");
    QVERIFY2(errors[0].startsWith("The connection to the server was lost after the commit; " +
                                  what + " kept:\nf0.wav"),
             qPrintable(errors[0]));
    QVERIFY(!asked);
    QVERIFY(!w->isVisible());
    QCOMPARE(w->closingStatus(), 0);
    w.reset();
    awaitNoOtherAttachment(file);
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    QCOMPARE(limboAndTitles(file), (QPair<int, QStringList>(0, names)));
}

// "Close" commits the window's own part, then the link breaks before the writers' parts are
// committed: the window says the files were committed and appear at the next open, and the
// program ends with status 1; an administrator's gfix names the parts; the next open settles them.
void TestRemote::partsLeftWaitingAfterTheDecision() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/waiting-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    LinkCutter link(quint16(server.value("PORT").toUShort()));
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    const QStringList paths = noiseFiles(local, 8);
    auto w = makeWindow(settingsThrough(link, file));
    w->jobs().sideMinRoundTripNs = 0;
    // Shown, so that its closing shows.
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    openList(*w);
    w->storeDropped(paths);
    waitIdle(*w);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    db::onDecidingCommit = [&](bool answered) {
        if (answered) link.cutAll();
    };
    clickClose(*w);
    db::onDecidingCommit = {};
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    QCOMPARE(errors[0], "The 8 stored files were committed; the server went away before they "
                        "could be made visible. They appear when " +
                            QCoreApplication::applicationName() + " next opens this database.");
    QVERIFY(!w->isVisible());
    QCOMPARE(w->closingStatus(), 1);
    w.reset();
    awaitNoOtherAttachment(file);
    // One part per writer that took a file: a writer can take several while another attaches.
    const int parts = limboAndTitles(file).first;
    QVERIFY2(parts >= 1 && parts <= 8, qPrintable(QString::number(parts)));

    // The engine's own tool tells whose they are and which transaction decides them.
    const QString gfix = QStandardPaths::findExecutable("gfix");
    if (!gfix.isEmpty()) {
        QProcess list;
        list.setProcessChannelMode(QProcess::MergedChannels);
        list.setStandardInputFile(QProcess::nullDevice());
        list.start(gfix, {"-list", "-user", "SYSDBA", "-password", password(),
                          "127.0.0.1/" + server.value("PORT") + ':' + file});
        QVERIFY(list.waitForFinished(60000));
        const QString out = QString::fromUtf8(list.readAll());
        QVERIFY2(!out.contains("item unknown"), qPrintable(out));
        QCOMPARE(int(out.count("Host Site: blobinserts on ")), parts);
        QVERIFY2(out.contains(", attachment ") && out.contains(" of SYSDBA"), qPrintable(out));
    }

    auto b = makeWindow(settings(file));
    openList(*b);
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    QCOMPARE(titles(*b), names);
    QCOMPARE(limboAndTitles(file), (QPair<int, QStringList>(0, names)));
    QCOMPARE(storedBytes(*b, rowTitled(*b, "f3.wav")), readFile(paths[3]));
}

void TestRemote::lostWriterKeepsNothingOfTheRun_data() {
    QTest::addColumn<bool>("atClose"); // else the list's next read finds it
    QTest::newRow("found by Close") << true;
    QTest::newRow("found by a refresh") << false;
}

// The writers' attachments end before "Close" or the list's next read: nothing of the window's
// changes is kept, its own attachment included, the box says so and offers the files again,
// and the other desktop sees none of them, nor anything left waiting.
void TestRemote::lostWriterKeepsNothingOfTheRun() {
    QFETCH(bool, atClose);
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/lostwriter-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    QStringList dropped;
    for (const char* name : {"x.wav", "y.wav", "z.wav"}) {
        writeFile(local.file(name), randomBytes(200000, quint32(name[0])));
        dropped << local.file(name);
    }
    writeFile(local.file("own.mp3"), randomBytes(5000, 3));
    auto a = makeWindow(settings(file));
    a->jobs().sideMinRoundTripNs = 0;
    openList(*a);
    store(*a, local.file("own.mp3"));
    a->storeDropped(dropped);
    waitIdle(*a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    db::Connection other = adminConnection(file);
    QString window;
    {
        db::Query own(a->IB_Transaction);
        own.setSql("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
        own.open();
        own.fetch(1);
        window = own.value(0, 0).toString();
        own.close();
        db::Transaction ending(other);
        ending.executeImmediate("DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                                "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
                                "MON$ATTACHMENT_ID <> " +
                                window);
        ending.commit();
    }
    QStringList offered;
    a->askStoreAgain = [&](const QStringList& paths, QMessageBox::StandardButton) {
        offered = paths;
        return QMessageBox::No;
    };
    if (atClose)
        clickClose(*a);
    else
        openList(*a);
    QVERIFY2(!errors.isEmpty(), "no error box");
    QVERIFY2(errors[0].startsWith("The connection to the server was lost; these 4 stored files "
                                  "were not kept:"),
             qPrintable(errors[0]));
    QCOMPARE(offered.size(), 4);
    // The window's own attachment went too, holding nothing, and nothing waits to be settled.
    {
        db::Transaction looking(other);
        db::Query count(looking);
        count.setSql(
            "SELECT (SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + window +
            "), (SELECT COUNT(*) FROM RDB$TRANSACTIONS WHERE RDB$TRANSACTION_STATE = 1) "
            "FROM RDB$DATABASE");
        count.open();
        count.fetch(1);
        QCOMPARE(count.value(0, 0).toInt(), 0);
        QCOMPARE(count.value(0, 1).toInt(), 0);
        count.close();
    }
    auto b = makeWindow(settings(file));
    openList(*b);
    QCOMPARE(titles(*b), QStringList{});
    a->askKeepFiles = [] { return QMessageBox::No; };
    QVERIFY(a->close());
}

QTEST_MAIN(TestRemote)
#include "tst_remote.moc"
