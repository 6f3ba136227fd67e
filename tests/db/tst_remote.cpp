// The program against a Firebird server over TCP/IP: a private server on 127.0.0.1, started by
// the test fixture (tests/server/start.sh), which writes its PID, port and password to a file.
#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/LinkCutter.h"
#include "common/SlowLink.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Store.h"
#include "db/Transaction.h"
#include "db/Writers.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/jobs/ListJobs.h"
#include "ui/jobs/TransferJobs.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <ibase.h>
#include <limits>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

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

    // Attachments to the database besides the one asking, the server's own left out.
    int otherAttachments(const QString& file) const {
        db::Connection other = adminConnection(file);
        db::Transaction looking(other, db::Transaction::Mode::ReadCommittedReadOnly);
        db::Query count(looking);
        count.setSql("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                     "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
        count.open();
        count.fetch(1);
        const int n = count.value(0, 0).toInt();
        count.close();
        looking.commit();
        return n;
    }

    // Waits until the server holds no attachment but the one asking; the number left.
    int waitForNoOtherAttachment(const QString& file) const {
        int left = otherAttachments(file);
        for (int i = 0; i < 200 && left != 0; ++i) {
            QTest::qWait(50);
            left = otherAttachments(file);
        }
        return left;
    }

    void awaitNoOtherAttachment(const QString& file) {
        QCOMPARE(waitForNoOtherAttachment(file), 0);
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

    // Two desktops on a server database made fresh for the test, each with a window of its own,
    // and with a link cutter of its own in front of the server when asked. The teardown closes
    // what is left open and waits until the server holds no attachment to the database, so that
    // nothing of one test stays attached into the next.
    struct TwoDesktops {
        enum Cutters { NoCutter = 0, CutterForA = 1, CutterForB = 2 };

        TestRemote& test;
        TempFolder local;
        QTemporaryDir remote;
        const QString file; // empty when it could not be made
        std::unique_ptr<LinkCutter> linkA, linkB;
        std::unique_ptr<TfrmSonacrate> a, b;

        TwoDesktops(TestRemote& t, const QString& name, int cutters = NoCutter)
            : test(t), remote(t.server.value("DATA") + '/' + name + "-XXXXXX"),
              file(t.freshRemote(remote)) {
            const auto port = quint16(t.server.value("PORT").toUShort());
            if (cutters & CutterForA) linkA = std::make_unique<LinkCutter>(port);
            if (cutters & CutterForB) linkB = std::make_unique<LinkCutter>(port);
            a = window(linkA.get());
            b = window(linkB.get());
        }
        ~TwoDesktops() {
            a.reset();
            b.reset();
            linkA.reset();
            linkB.reset();
            if (file.isEmpty()) return;
            const int left = test.waitForNoOtherAttachment(file);
            if (!QTest::currentTestFailed())
                QVERIFY2(left == 0, qPrintable(QString::number(left) + " attachments left"));
        }
        TwoDesktops(const TwoDesktops&) = delete;
        TwoDesktops& operator=(const TwoDesktops&) = delete;

        // A window of one more desktop, straight to the server or through link.
        std::unique_ptr<TfrmSonacrate> window(const LinkCutter* link = nullptr) const {
            return makeWindow(link ? test.settingsThrough(*link, file) : test.settings(file));
        }
        // Desktop B starts the program again: a new window in place of its old one.
        void reopenB() { b = window(linkB.get()); }
        // An attachment of the test's own, as the server's administrator.
        db::Connection admin() const { return test.adminConnection(file); }
        // One more desktop stores the files and commits them with "Close".
        void storeAndCommit(const QStringList& paths) { test.storeAndCommit(file, paths); }
    };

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
    void copyToPlayCountsItsStartFirst();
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
    void bigStoreGoesInParts();
    void filterWaitsForSideBySideDrop();
    void lostCommitAnswerIsAskedAfter_data();
    void lostCommitAnswerIsAskedAfter();
    void partsLeftWaitingAfterTheDecision();
    void lostWriterKeepsNothingOfTheRun_data();
    void lostWriterKeepsNothingOfTheRun();
    void lostDropOffersEveryFileOnce_data();
    void lostDropOffersEveryFileOnce();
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
    // The same file, not made again: the program adds a table of its own to it (TEST_INFO), so
    // its size may grow.
    struct stat before {};
    if (exists) QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);

    auto w = makeWindow(settings(file));
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    waitIdle(*w);
    if (exists) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(w->dsMP3.isOpen());
        QCOMPARE(w->dsMP3.rowCount(), 0);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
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
    TwoDesktops d(*this, "roundtrip");
    QVERIFY(!d.file.isEmpty());
    const QByteArray bytes = randomBytes(4 * 1024 * 1024 + 3, 11);
    writeFile(d.local.file("in.wav"), bytes);
    d.storeAndCommit({d.local.file("in.wav")});

    openList(*d.a);
    QCOMPARE(protocolOf(*d.a), QStringLiteral("TCPv4"));
    QCOMPARE(titles(*d.a), QStringList{"in.wav"});
    saveRow(*d.a, 0, d.local.file("out.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(readFile(d.local.file("out.wav")), bytes);
}

// Saves read side by side on extra attachments (told to join whatever the round trip): one
// desktop saves what another committed, and its own uncommitted store, which only its own
// transaction sees.
void TestRemote::sideBySideSavesOnTwoDesktops() {
    TwoDesktops d(*this, "sidereads");
    QVERIFY(!d.file.isEmpty());
    const QByteArray committed = randomBytes(3 * 1024 * 1024 + 7, 21);
    const QByteArray pending = randomBytes(2 * 1024 * 1024 + 1, 22);
    writeFile(d.local.file("committed.wav"), committed);
    writeFile(d.local.file("pending.wav"), pending);
    d.storeAndCommit({d.local.file("committed.wav")});

    for (TfrmSonacrate* w : {d.a.get(), d.b.get()}) {
        w->jobs().sideMinRoundTripNs = 0;
        w->jobs().sideRangeBytes = 65535;
        openList(*w);
    }
    saveRow(*d.a, rowTitled(*d.a, "committed.wav"), d.local.file("a.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(readFile(d.local.file("a.wav")) == committed);
    // The lanes of a stay attached for its next save: more attachments than the two windows.
    const int attached = otherAttachments(d.file);
    QVERIFY2(attached > 2, qPrintable(QString::number(attached)));

    store(*d.b, d.local.file("pending.wav"));
    saveRow(*d.b, rowTitled(*d.b, "pending.wav"), d.local.file("b.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(readFile(d.local.file("b.wav")) == pending);
    clickClose(*d.b);
}

// The copy to play over a slow link (5 ms each way), read side by side in ranges of many
// segments: the player may read its start as soon as that is on disk, long before the first
// range is through, and in the end the copy holds the stored file byte for byte.
void TestRemote::copyToPlayCountsItsStartFirst() {
    TempFolder local;
    QTemporaryDir remote(server.value("DATA") + "/slowcopy-XXXXXX");
    const QString file = freshRemote(remote);
    QVERIFY(!file.isEmpty());
    const QByteArray bytes = randomBytes(6 * 1024 * 1024 + 5, 31);
    writeFile(local.file("far.wav"), bytes);
    storeAndCommit(file, {local.file("far.wav")});

    const qint64 rangeBytes = 24 * db::transferStep;
    SlowLink link(quint16(server.value("PORT").toUShort()), 5);
    QVERIFY(link.port() != 0);
    db::Settings through = settings(file);
    through.database = "127.0.0.1/" + QString::number(link.port()) + ':' + file;
    auto w = makeWindow(through);
    w->jobs().sideMinRoundTripNs = 0;
    w->jobs().sideRangeBytes = rangeBytes;
    openList(*w);
    const qint64 id = idTitled(*w, "far.wav");
    const QString copy = local.file("copy.tmp");
    auto feed = std::make_shared<ui::CopyFeed>();
    w->jobs().start(
        std::make_unique<ui::CopyToPlayJob>(id, *w->dsMP3.fileOf(id), copy, "far.wav", feed));
    qint64 first = 0;
    QByteArray firstThere;
    while (w->jobs().has<ui::CopyToPlayJob>()) {
        if (first == 0 && (first = feed->done()) > 0) {
            QFile start(copy);
            if (start.open(QIODevice::ReadOnly)) firstThere = start.read(first);
        }
        QTest::qWait(1);
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(feed->complete());
    QVERIFY2(
        first > 0 && first < rangeBytes,
        qPrintable(QString("first counted %1 bytes, a range is %2").arg(first).arg(rangeBytes)));
    QVERIFY(firstThere == bytes.left(first));
    QVERIFY(readFile(copy) == bytes);
    w.reset();
    awaitNoOtherAttachment(file);
}

// The window still lists a row that another desktop has deleted since: its side-by-side save
// says so by the row's title and leaves the old file as it was.
void TestRemote::saveOfARowAnotherDesktopDeleted() {
    TwoDesktops d(*this, "gone");
    QVERIFY(!d.file.isEmpty());
    writeFile(d.local.file("gone.wav"), randomBytes(3 * 1024 * 1024 + 3, 23));
    d.storeAndCommit({d.local.file("gone.wav")});
    d.a->jobs().sideMinRoundTripNs = 0;
    d.a->jobs().sideRangeBytes = 65535;
    openList(*d.a);
    const int row = rowTitled(*d.a, "gone.wav");
    QVERIFY(row >= 0);

    openList(*d.b);
    d.b->askDelete = [](int) { return QMessageBox::Yes; };
    d.b->deleteChosen();
    waitIdle(*d.b);
    clickClose(*d.b);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));

    writeFile(d.local.file("out.wav"), "the old file");
    saveRow(*d.a, row, d.local.file("out.wav"));
    QCOMPARE(errors, QStringList{"gone.wav was deleted or changed by another desktop while it was "
                                 "being saved; nothing was written."});
    QCOMPARE(readFile(d.local.file("out.wav")), QByteArray("the old file"));
    QCOMPARE(QDir(d.local.path()).entryList({"out.wav*"}, QDir::Files | QDir::Hidden),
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
    TwoDesktops d(*this, "crash");
    QVERIFY(!d.file.isEmpty());
    writeFile(d.local.file("first.wav"), randomBytes(3 << 20, 5));
    writeFile(d.local.file("second.mp3"), randomBytes(70000, 6));
    writeFile(d.local.file("uncommitted.mp3"), "not committed");
    {
        // Sparse: streamed like any file, yet no disk space used.
        QFile big(d.local.file("big.wav"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(200LL << 20));
    }
    d.storeAndCommit({d.local.file("first.wav"), d.local.file("second.mp3")});

    {
        TfrmSonacrate* w = d.a.get();
        openList(*w);
        store(*w, d.local.file("uncommitted.mp3"));
        QVERIFY(errors.isEmpty());
        const int pid = server.value("PID").toInt();
        // Killed at the first moment the store lets events run.
        w->chooseFileToStore = [&] {
            QTimer::singleShot(0, [pid] { ::kill(pid, SIGKILL); });
            return d.local.file("big.wav");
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
        QCOMPARE(offered, (QStringList{d.local.file("uncommitted.mp3"), d.local.file("big.wav")}));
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
        store(*w, d.local.file("uncommitted.mp3"));
        clickClose(*w);
        QVERIFY2(errors.size() == 2, qPrintable(errors.join("\n--\n")));
        QVERIFY(!w->isVisible());
        d.a.reset();
    }

    TfrmSonacrate* w = d.b.get();
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"first.wav", "second.mp3", "uncommitted.mp3"}));
    for (int r = 0; r < 3; ++r) {
        const QString title = w->dsMP3.rows().title(r);
        saveRow(*w, r, d.local.file("out"));
        QCOMPARE(readFile(d.local.file("out")), readFile(d.local.file(title)));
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
    TwoDesktops d(*this, "restart");
    QVERIFY(!d.file.isEmpty());
    for (const char* name : {"kept.mp3", "old.wav", "new1.mp3", "new2.wav"})
        writeFile(d.local.file(name), randomBytes(50000, quint32(qHash(QByteArray(name)))));
    d.storeAndCommit({d.local.file("kept.mp3"), d.local.file("old.wav")});
    {
        TfrmSonacrate* w = d.a.get();
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w));
        waitIdle(*w);
        store(*w, d.local.file("new1.mp3"));
        store(*w, d.local.file("new2.wav"));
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
        QCOMPARE(offered, (QStringList{d.local.file("new1.mp3"), d.local.file("new2.wav")}));
        // Nothing looks kept that was not: the list is the server's, the files stored again.
        QVERIFY(w->isVisible());
        QCOMPARE(titles(*w), (QStringList{"kept.mp3", "new1.mp3", "new2.wav", "old.wav"}));
        clickClose(*w);
        QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
        QVERIFY(!w->isVisible());
        d.a.reset();
    }
    TfrmSonacrate* w = d.b.get();
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"kept.mp3", "new1.mp3", "new2.wav", "old.wav"}));
}

// Another desktop holds one of the marked rows: nothing is deleted, the box names the row, the
// list and the close question show that nothing changed.
void TestRemote::deleteConflictIsAllOrNothing() {
    TwoDesktops d(*this, "conflict");
    QVERIFY(!d.file.isEmpty());
    QStringList all;
    for (const char* name : {"s1", "s2", "s3", "s4"}) {
        writeFile(d.local.file(name), name);
        all << d.local.file(name);
    }
    d.storeAndCommit(all);
    for (auto* w : {d.a.get(), d.b.get()}) {
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
    }
    d.a->dsMP3.setCurrentRow(rowTitled(*d.a, "s2"));
    d.a->deleteChosen();
    waitIdle(*d.a);
    QCOMPARE(titles(*d.a), (QStringList{"s1", "s3", "s4"}));
    for (const char* name : {"s1", "s2", "s3"})
        d.b->IB_LookupList1->selectionModel()->select(d.b->dsMP3.index(rowTitled(*d.b, name), 0),
                                                      QItemSelectionModel::Select |
                                                          QItemSelectionModel::Rows);
    d.b->deleteChosen();
    waitIdle(*d.b);
    QCOMPARE(errors, QStringList{"Nothing was deleted: s2 was changed or deleted by another "
                                 "desktop."});
    QCOMPARE(titles(*d.b), (QStringList{"s1", "s2", "s3", "s4"}));
    // Nothing to keep: no question, and "Close" commits nothing of it.
    clickClose(*d.b);
    QVERIFY(!d.b->isVisible());
    d.a->askKeepFiles = [] { return QMessageBox::No; };
    QVERIFY(d.a->close());
    d.reopenB();
    openList(*d.b);
    QCOMPARE(titles(*d.b), (QStringList{"s1", "s2", "s3", "s4"}));
}

// Another desktop holds the row, or deleted it: the rename is refused naming the row, the list
// is read again, and what the window changed before stays to be kept.
void TestRemote::renameConflictLosesNothing() {
    TwoDesktops d(*this, "rename");
    QVERIFY(!d.file.isEmpty());
    QStringList all;
    for (const char* name : {"s1", "s2", "s3"}) {
        writeFile(d.local.file(name), name);
        all << d.local.file(name);
    }
    d.storeAndCommit(all);
    auto c = d.window();
    for (auto* w : {d.a.get(), d.b.get(), c.get()})
        openList(*w);
    renameRow(*d.b, "s1", "b1");
    renameRow(*d.a, "s2", "a2");
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    // a's rename holds s2 until a commits.
    renameRow(*d.b, "s2", "b2");
    QCOMPARE(errors, QStringList{"s2 was not renamed: another desktop changed or deleted it."});
    QCOMPARE(titles(*d.b), (QStringList{"b1", "s2", "s3"}));
    d.a->askDelete = [](int) { return QMessageBox::Yes; };
    d.a->dsMP3.setCurrentRow(rowTitled(*d.a, "s3"));
    d.a->deleteChosen();
    waitIdle(*d.a);
    clickClose(*d.a);
    QVERIFY(!d.a->isVisible());
    // Deleted since b's transaction began; and before c's, which still lists it.
    renameRow(*d.b, "s3", "b3");
    QCOMPARE(errors.value(1), QStringLiteral("s3 was not renamed: another desktop changed or "
                                             "deleted it."));
    renameRow(*c, "s3", "c3");
    QCOMPARE(errors.value(2), QStringLiteral("s3 was not renamed: another desktop changed or "
                                             "deleted it."));
    QCOMPARE(errors.size(), 3);
    QCOMPARE(titles(*c), (QStringList{"a2", "s1"}));
    // b keeps its first rename; c has nothing to keep.
    clickClose(*d.b);
    QVERIFY(!d.b->isVisible());
    QVERIFY(c->close());
    auto w = d.window();
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"a2", "b1"}));
    QCOMPARE(errors.size(), 3);
}

// F5 shows what another desktop committed; the current row stays on its ID.
void TestRemote::refreshShowsOthersCommits() {
    TwoDesktops d(*this, "refresh");
    QVERIFY(!d.file.isEmpty());
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        writeFile(d.local.file(name), name);
    d.storeAndCommit({d.local.file("a.mp3"), d.local.file("b.mp3")});
    d.a->show();
    QVERIFY(QTest::qWaitForWindowActive(d.a.get()));
    waitIdle(*d.a);
    d.a->dsMP3.setCurrentRow(rowTitled(*d.a, "b.mp3"));
    const auto current = d.a->dsMP3.currentId();
    d.storeAndCommit({d.local.file("c.mp3")});
    QCOMPARE(titles(*d.a), (QStringList{"a.mp3", "b.mp3"}));
    QTest::keyClick(d.a.get(), Qt::Key_F5);
    waitIdle(*d.a);
    QCOMPARE(titles(*d.a), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    QCOMPARE(d.a->dsMP3.currentId(), current);
    QCOMPARE(d.a->dsMP3.titleOf(*current), QStringLiteral("b.mp3"));
    QVERIFY(errors.isEmpty());
}

// An idle window holds back no garbage collection: rounds of store and delete in another
// window leave the server's file where the first round left it.
void TestRemote::idleWindowHoldsNothingBack() {
    TwoDesktops d(*this, "growth");
    QVERIFY(!d.file.isEmpty());
    writeFile(d.local.file("five.wav"), randomBytes(5 << 20, 9));
    openList(*d.a);
    auto round = [&] {
        d.storeAndCommit({d.local.file("five.wav")});
        auto w = d.window();
        openList(*w);
        w->askDelete = [](int) { return QMessageBox::Yes; };
        w->deleteChosen();
        waitIdle(*w);
        clickClose(*w);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    };
    round();
    const qint64 afterFirst = QFileInfo(d.file).size();
    for (int i = 0; i < 3; ++i)
        round();
    QCOMPARE(QFileInfo(d.file).size(), afterFirst);
    // The idle window saw every round.
    QCOMPARE(titles(*d.a), QStringList());
}

// Two desktops storing at the same moment: distinct IDs, every byte of both.
void TestRemote::twoDesktopsStoreAtOnce() {
    TwoDesktops d(*this, "together");
    QVERIFY(!d.file.isEmpty());
    writeFile(d.local.file("a.wav"), randomBytes(3 << 20, 11));
    writeFile(d.local.file("b.wav"), randomBytes(3 << 20, 12));
    openList(*d.a);
    openList(*d.b);
    d.a->chooseFileToStore = [&] { return d.local.file("a.wav"); };
    d.b->chooseFileToStore = [&] { return d.local.file("b.wav"); };
    d.a->btn_TestIt->click();
    d.b->btn_TestIt->click();
    QVERIFY(d.a->isBusy() && d.b->isBusy());
    waitIdle(*d.a);
    waitIdle(*d.b);
    clickClose(*d.a);
    clickClose(*d.b);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    auto w = d.window();
    openList(*w);
    QCOMPARE(titles(*w), (QStringList{"a.wav", "b.wav"}));
    QVERIFY(w->dsMP3.idAt(0) != w->dsMP3.idAt(1));
    for (int r = 0; r < 2; ++r)
        QCOMPARE(storedBytes(*w, r), readFile(d.local.file(w->dsMP3.rows().title(r))));
}

// A drop stored side by side over extra attachments (told to whatever the round trip): the window
// lists, plays, saves, renames and deletes those rows as its own, the other desktop sees none of
// them, and "Close" commits them all with the window's own store.
void TestRemote::dropSideBySideKeptTogether() {
    TwoDesktops d(*this, "writers");
    QVERIFY(!d.file.isEmpty());
    QStringList dropped;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("d%1.wav").arg(i);
        writeFile(d.local.file(name), randomBytes((i + 1) * 300000 + i, quint32(30 + i)));
        dropped << d.local.file(name);
    }
    writeFile(d.local.file("own.mp3"), randomBytes(90000, 29));
    d.storeAndCommit({d.local.file("own.mp3")});
    writeFile(d.local.file("later.mp3"), randomBytes(1000, 28));

    d.a->jobs().sideMinRoundTripNs = 0;
    d.a->askDelete = [](int) { return QMessageBox::Yes; };
    openList(*d.a);
    openList(*d.b);
    store(*d.a, d.local.file("later.mp3"));
    d.a->storeDropped(dropped);
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*d.a),
             (QStringList{"d0.wav", "d1.wav", "d2.wav", "d3.wav", "later.mp3", "own.mp3"}));
    // Held by the writers' attachments, beside the window's own.
    const int attached = otherAttachments(d.file);
    QVERIFY2(attached >= 6, qPrintable(QString::number(attached)));
    // Every command finds the row where it is held.
    saveRow(*d.a, rowTitled(*d.a, "d2.wav"), d.local.file("saved.wav"));
    QVERIFY(readFile(d.local.file("saved.wav")) == readFile(dropped[2]));
    renameRow(*d.a, "d1.wav", "renamed.wav");
    for (const char* name : {"d3.wav", "later.mp3"})
        d.a->IB_LookupList1->selectionModel()->select(d.a->dsMP3.index(rowTitled(*d.a, name), 0),
                                                      QItemSelectionModel::Select |
                                                          QItemSelectionModel::Rows);
    d.a->deleteChosen();
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*d.a), (QStringList{"d0.wav", "d2.wav", "own.mp3", "renamed.wav"}));
    // The filter and its count take the held rows in.
    d.a->edFilter->setText("N");
    QTRY_COMPARE(d.a->lblMatches->text(), QStringLiteral("2 titles match"));
    QCOMPARE(titles(*d.a), (QStringList{"own.mp3", "renamed.wav"}));
    d.a->edFilter->clear();
    waitIdle(*d.a);

    // The other desktop, open since before the drop, and one opened now.
    auto c = d.window();
    openList(*c);
    QCOMPARE(titles(*c), QStringList{"own.mp3"});
    QCOMPARE(titles(*d.b), QStringList{"own.mp3"});
    clickClose(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(!d.a->jobs().isRunning());
    d.reopenB();
    openList(*d.b);
    QCOMPARE(titles(*d.b), (QStringList{"d0.wav", "d2.wav", "own.mp3", "renamed.wav"}));
    QCOMPARE(storedBytes(*d.b, rowTitled(*d.b, "renamed.wav")), readFile(dropped[1]));
    QCOMPARE(storedBytes(*d.b, rowTitled(*d.b, "d0.wav")), readFile(dropped[0]));
}

// One big file over a link whose round trip is long (told to whatever it is): it goes in parts
// over the writers, which the server joins into the window's one row; the other desktop sees it
// only after "Close", byte for byte, and no part is left; its save reads side by side.
void TestRemote::bigStoreGoesInParts() {
    TwoDesktops d(*this, "parts");
    QVERIFY(!d.file.isEmpty());
    const QByteArray bytes = randomBytes((3 << 20) + 17, 41);
    writeFile(d.local.file("big.wav"), bytes);
    d.a->jobs().partMinRoundTripNs = 0;
    d.a->jobs().partMinBytes = 1 << 20;
    openList(*d.a);
    openList(*d.b);
    store(*d.a, d.local.file("big.wav"));
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(titles(*d.a), QStringList{"big.wav"});
    QCOMPARE(storedBytes(*d.a, 0), bytes);
    QCOMPARE(titles(*d.b), QStringList{});
    // -1 when there is no parts table: the store went over one handle.
    const auto partsLeft = [&] {
        try {
            db::Connection admin = d.admin();
            db::Transaction looking(admin, db::Transaction::Mode::ReadCommittedReadOnly);
            db::Query count(looking);
            count.setSql("SELECT COUNT(*) FROM TEST_PARTS");
            count.open();
            count.fetch(1);
            return count.value(0, 0).toInt();
        } catch (const db::Error&) {
            return -1;
        }
    };
    QCOMPARE(partsLeft(), 0);
    clickClose(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    d.reopenB();
    d.b->jobs().sideMinRoundTripNs = 0;
    d.b->jobs().sideRangeBytes = 65535;
    openList(*d.b);
    QCOMPARE(titles(*d.b), QStringList{"big.wav"});
    QCOMPARE(storedBytes(*d.b, 0), bytes);
    QCOMPARE(partsLeft(), 0);
    // The server joined the parts into a BLOB of segments, which cannot seek; its save still
    // reads side by side (the lanes stay attached after it), byte for byte.
    const int before = otherAttachments(d.file);
    saveRow(*d.b, 0, d.local.file("saved.wav"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(readFile(d.local.file("saved.wav")) == bytes);
    const int after = otherAttachments(d.file);
    QVERIFY2(after > before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
}

// A filter typed while a drop stores side by side over the writers waits for it (their rows are
// the drop's thread's meanwhile), then finds the rows the writers hold.
void TestRemote::filterWaitsForSideBySideDrop() {
    TwoDesktops d(*this, "dropfilter");
    QVERIFY(!d.file.isEmpty());
    QStringList dropped;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("d%1.wav").arg(i);
        writeFile(d.local.file(name), randomBytes(3 * db::transferStep + i, quint32(40 + i)));
        dropped << d.local.file(name);
    }
    d.a->jobs().sideMinRoundTripNs = 0;
    d.a->filterDelayMs = 0;
    openList(*d.a);
    QStringList ends;
    connect(&d.a->jobs(), &ui::JobController::ended, this, [&](const ui::Job& job) {
        if (dynamic_cast<const ui::DropJob*>(&job)) ends << "drop";
        if (dynamic_cast<const ui::FilterJob*>(&job)) ends << "filter";
    });
    // The drop's writers wait after their first segment until the filter was sent.
    std::atomic<bool> held{false}, letGo{false};
    db::onStoreWritten = [&](qint64) {
        held = true;
        QElapsedTimer bound;
        bound.start();
        while (!letGo && bound.elapsed() < 15000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto unhook = qScopeGuard([] { db::onStoreWritten = {}; });
    d.a->storeDropped(dropped);
    while (!held)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    d.a->edFilter->setText("D1");
    while (!d.a->jobs().has<ui::FilterJob>())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    letGo = true;
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(ends, (QStringList{"drop", "filter"}));
    QCOMPARE(titles(*d.a), QStringList{"d1.wav"});
    d.a->edFilter->clear();
    waitIdle(*d.a);
    QCOMPARE(titles(*d.a), (QStringList{"d0.wav", "d1.wav", "d2.wav", "d3.wav"}));
    clickClose(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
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
    TwoDesktops d(*this, "lostanswer", TwoDesktops::CutterForA);
    QVERIFY(!d.file.isEmpty());
    LinkCutter& link = *d.linkA;
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    const QStringList paths = noiseFiles(d.local, files);
    d.a->jobs().sideMinRoundTripNs = 0;
    // Shown, so that its closing shows.
    d.a->show();
    QVERIFY(QTest::qWaitForWindowActive(d.a.get()));
    openList(*d.a);
    if (files == 1) {
        store(*d.a, paths[0]);
    } else {
        d.a->storeDropped(paths);
        waitIdle(*d.a);
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    bool asked = false;
    QMessageBox::StandardButton preset = QMessageBox::NoButton;
    d.a->askStoreAgain = [&](const QStringList& offered, QMessageBox::StandardButton button) {
        asked = true;
        preset = button;
        return offered == paths ? button : QMessageBox::Cancel;
    };
    db::onDecidingCommit = [&](bool answered) {
        if (answered) return;
        link.dropNextAnswer();
        link.setRefusing(!reachable);
    };
    clickClose(*d.a);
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
        QVERIFY(d.a->isVisible());
        // Once it can be reached, the list shows what the server kept, each file once.
        link.setRefusing(false);
        awaitNoOtherAttachment(d.file);
        openList(*d.a);
        QCOMPARE(titles(*d.a).size(), files);
        clickClose(*d.a);
        QVERIFY(!d.a->isVisible());
        d.a.reset();
        QCOMPARE(limboAndTitles(d.file).second.size(), files);
        return;
    }
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    const QString what = files == 1 ? QStringLiteral("this stored file was")
                                    : QStringLiteral("these 8 stored files were");
    QVERIFY2(errors[0].startsWith("The connection to the server was lost after the commit; " +
                                  what + " kept:\nf0.wav"),
             qPrintable(errors[0]));
    QVERIFY(!asked);
    QVERIFY(!d.a->isVisible());
    QCOMPARE(d.a->closingStatus(), 0);
    d.a.reset();
    awaitNoOtherAttachment(d.file);
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    QCOMPARE(limboAndTitles(d.file), (QPair<int, QStringList>(0, names)));
}

// "Close" commits the window's own part, then the link breaks before the writers' parts are
// committed: the window says the files were committed and appear at the next open, and the
// program ends with status 1; an administrator's gfix names the parts; the next open settles them.
void TestRemote::partsLeftWaitingAfterTheDecision() {
    TwoDesktops d(*this, "waiting", TwoDesktops::CutterForA);
    QVERIFY(!d.file.isEmpty());
    LinkCutter& link = *d.linkA;
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    const QStringList paths = noiseFiles(d.local, 8);
    d.a->jobs().sideMinRoundTripNs = 0;
    // Shown, so that its closing shows.
    d.a->show();
    QVERIFY(QTest::qWaitForWindowActive(d.a.get()));
    openList(*d.a);
    d.a->storeDropped(paths);
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    db::onDecidingCommit = [&](bool answered) {
        if (answered) link.cutAll();
    };
    clickClose(*d.a);
    db::onDecidingCommit = {};
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    QCOMPARE(errors[0], "The 8 stored files were committed; the server went away before they "
                        "could be made visible. They appear when " +
                            QCoreApplication::applicationName() + " next opens this database.");
    QVERIFY(!d.a->isVisible());
    QCOMPARE(d.a->closingStatus(), 1);
    d.a.reset();
    awaitNoOtherAttachment(d.file);
    // One part per writer that took a file: a writer can take several while another attaches.
    const int parts = limboAndTitles(d.file).first;
    QVERIFY2(parts >= 1 && parts <= 8, qPrintable(QString::number(parts)));

    // The engine's own tool tells whose they are and which transaction decides them.
    const QString gfix = QStandardPaths::findExecutable("gfix");
    if (!gfix.isEmpty()) {
        QProcess list;
        list.setProcessChannelMode(QProcess::MergedChannels);
        list.setStandardInputFile(QProcess::nullDevice());
        list.start(gfix, {"-list", "-user", "SYSDBA", "-password", password(),
                          "127.0.0.1/" + server.value("PORT") + ':' + d.file});
        QVERIFY(list.waitForFinished(60000));
        const QString out = QString::fromUtf8(list.readAll());
        QVERIFY2(!out.contains("item unknown"), qPrintable(out));
        QCOMPARE(int(out.count("Host Site: blobinserts on ")), parts);
        QVERIFY2(out.contains(", attachment ") && out.contains(" of SYSDBA"), qPrintable(out));
    }

    openList(*d.b);
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    QCOMPARE(titles(*d.b), names);
    QCOMPARE(limboAndTitles(d.file), (QPair<int, QStringList>(0, names)));
    QCOMPARE(storedBytes(*d.b, rowTitled(*d.b, "f3.wav")), readFile(paths[3]));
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
    TwoDesktops d(*this, "lostwriter");
    QVERIFY(!d.file.isEmpty());
    QStringList dropped;
    for (const char* name : {"x.wav", "y.wav", "z.wav"}) {
        writeFile(d.local.file(name), randomBytes(200000, quint32(name[0])));
        dropped << d.local.file(name);
    }
    writeFile(d.local.file("own.mp3"), randomBytes(5000, 3));
    d.a->jobs().sideMinRoundTripNs = 0;
    openList(*d.a);
    store(*d.a, d.local.file("own.mp3"));
    d.a->storeDropped(dropped);
    waitIdle(*d.a);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    db::Connection other = d.admin();
    QString window;
    {
        db::Query own(d.a->IB_Transaction);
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
    d.a->askStoreAgain = [&](const QStringList& paths, QMessageBox::StandardButton) {
        offered = paths;
        return QMessageBox::No;
    };
    if (atClose)
        clickClose(*d.a);
    else
        openList(*d.a);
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
    openList(*d.b);
    QCOMPARE(titles(*d.b), QStringList{});
    d.a->askKeepFiles = [] { return QMessageBox::No; };
    QVERIFY(d.a->close());
}

void TestRemote::lostDropOffersEveryFileOnce_data() {
    QTest::addColumn<bool>("sideBySide");
    // Big enough that the cut comes while they go, before the last files are reached.
    QTest::addColumn<int>("bigMiB");
    QTest::newRow("one attachment") << false << 64;
    QTest::newRow("side by side") << true << 8;
}

// The link breaks in the middle of a drop, some of its files stored: the box names every file
// of the run as not kept (those stored went with the transaction) and the one that failed for
// its own reason, the offer takes each of the others once, and "Close" then commits each once,
// with nothing left waiting.
void TestRemote::lostDropOffersEveryFileOnce() {
    QFETCH(bool, sideBySide);
    QFETCH(int, bigMiB);
    TwoDesktops d(*this, "lostdrop", TwoDesktops::CutterForA);
    QVERIFY(!d.file.isEmpty());
    LinkCutter& link = *d.linkA;
    if (!link.port()) QSKIP("cannot listen on 127.0.0.1");
    // Small files, one of them missing, that every writer gets through first; then a big one
    // for each writer, during which the link breaks; then files not reached yet.
    const int writers = sideBySide ? db::Writers::defaultCount : 1;
    QStringList paths, names;
    const auto add = [&](const QString& name) {
        paths << d.local.file(name);
        names << name;
    };
    for (int i = 0; i < writers + 2; ++i) {
        add(QStringLiteral("s%1.wav").arg(i, 2, 10, QLatin1Char('0')));
        writeFile(paths.last(), randomBytes(20000 + i, quint32(40 + i)));
    }
    const QString missing = d.local.file("missing.wav");
    paths.insert(1, missing);
    const int firstBig = int(paths.size());
    for (int i = 0; i < writers; ++i) {
        add(QStringLiteral("b%1.wav").arg(i, 2, 10, QLatin1Char('0')));
        // Sparse: no disk space used.
        QFile big(paths.last());
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(bigMiB) << 20));
    }
    for (const char* name : {"t0.wav", "t1.wav"}) {
        add(QLatin1String(name));
        writeFile(paths.last(), randomBytes(30000, quint32(name[1])));
    }
    names.sort();
    d.a->jobs().sideMinRoundTripNs = sideBySide ? 0 : std::numeric_limits<qint64>::max();
    d.a->progressDelayMs = 0;
    openList(*d.a);
    // Cut once a writer has gone on to a big file: the small ones before it are stored.
    QMetaObject::Connection cutter =
        connect(&d.a->jobs(), &ui::JobController::progressChanged, this,
                [&](qint64, qint64, int file, const QStringList&) {
                    if (file < firstBig) return;
                    disconnect(cutter);
                    link.cutAll();
                });
    QStringList offered;
    d.a->askStoreAgain = [&](const QStringList& again, QMessageBox::StandardButton) {
        offered = again;
        return QMessageBox::Yes;
    };
    d.a->storeDropped(paths);
    waitIdle(*d.a);
    disconnect(cutter);
    QVERIFY(link.cuts() > 0);
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    const QString box = errors[0];
    QVERIFY2(box.startsWith("The connection to the server was lost; "), qPrintable(box));
    QStringList lines = box.split('\n');
    QVERIFY2(lines.takeFirst().endsWith(" not kept:"), qPrintable(box));
    QVERIFY2(lines.takeLast().startsWith("missing.wav: "), qPrintable(box));
    if (!sideBySide) {
        // In the order of the drop: those the transaction held, then those it had not.
        QStringList expected{"s00.wav", "s01.wav", "s02.wav"};
        for (const char* name : {"b00.wav", "t0.wav", "t1.wav"})
            expected << QLatin1String(name) + " (not stored yet)";
        QCOMPARE(lines, expected);
        QVERIFY2(box.startsWith("The connection to the server was lost; these 3 stored files were "
                                "not kept:\n"),
                 qPrintable(box));
    }
    for (QString& line : lines)
        line.remove(" (not stored yet)");
    lines.sort();
    QCOMPARE(lines, names);
    paths.removeOne(missing);
    offered.sort();
    paths.sort();
    QCOMPARE(offered, paths);

    // Stored again, each once: the list, then what "Close" commits.
    QCOMPARE(titles(*d.a), names);
    clickClose(*d.a);
    QVERIFY2(errors.size() == 1, qPrintable(errors.join("\n--\n")));
    QVERIFY(!d.a->isVisible());
    d.a.reset();
    awaitNoOtherAttachment(d.file);
    QCOMPARE(limboAndTitles(d.file), (QPair<int, QStringList>(0, names)));
    openList(*d.b);
    QCOMPARE(storedBytes(*d.b, rowTitled(*d.b, "s00.wav")), readFile(d.local.file("s00.wav")));
}

QTEST_MAIN(TestRemote)
#include "tst_remote.moc"
