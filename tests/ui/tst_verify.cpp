// The window's side of the files' info: the duplicate note, Verify… and the backfill.
#include "TestSupport.h"
#include "WindowDriver.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Transaction.h"
#include "ui/StatusLine.h"

#include <QTemporaryDir>
#include <QTest>

class TestVerify : public QObject, public CaughtFeedback {
    Q_OBJECT
    QTemporaryDir m_lock;

    // Counted on an attachment of the test's own: the window's may be the backfill's.
    static int infoRows() {
        db::Connection connection;
        connection.setParams(db::Settings{}.connectionParams());
        db::Transaction reading(connection, db::Transaction::Mode::ReadCommittedReadOnly);
        db::Query q(reading);
        q.setSql(QStringLiteral("SELECT COUNT(*) FROM TEST_INFO WHERE STATE = 1"));
        q.open();
        q.fetch(1);
        const int n = q.value(0, 0).toInt();
        q.close();
        return n;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_lock.isValid());
        qputenv("FIREBIRD_LOCK", QFile::encodeName(m_lock.path()));
        loadClient();
    }
    void init() { errors.clear(); }
    void duplicateIsSaidOnTheStatusLine();
    void verifyNamesTheFileThatChanged();
    void idleWindowBackfillsOlderRows();
};

// A file stored again is stored, and the line under the list names the row that had it; a
// drop says how many of its files were there.
void TestVerify::duplicateIsSaidOnTheStatusLine() {
    TempFolder folder;
    const QByteArray bytes = randomBytes(20000, 5);
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        writeFile(folder.file(QLatin1String(name)), bytes);
    writeFile(folder.file(QStringLiteral("d.mp3")), randomBytes(300, 6));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file(QStringLiteral("a.mp3")));
    QVERIFY2(w->statusLine->text().startsWith(QStringLiteral("1 file stored")),
             qPrintable(w->statusLine->text()));
    store(*w, folder.file(QStringLiteral("b.mp3")));
    QVERIFY2(w->statusLine->text().startsWith(QStringLiteral("b.mp3 is already stored as a.mp3")),
             qPrintable(w->statusLine->text()));
    w->storeDropped({folder.file(QStringLiteral("c.mp3")), folder.file(QStringLiteral("d.mp3"))});
    waitIdle(*w);
    QVERIFY2(w->statusLine->text().startsWith(
                 QStringLiteral("1 of the 2 files stored were already there")),
             qPrintable(w->statusLine->text()));
    QCOMPARE(titles(*w), (QStringList{"a.mp3", "b.mp3", "c.mp3", "d.mp3"}));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// Verify… reads every row: one box names the row whose bytes were replaced behind the
// program's back and counts the rows checked.
void TestVerify::verifyNamesTheFileThatChanged() {
    TempFolder folder;
    writeFile(folder.file(QStringLiteral("keep.mp3")), randomBytes(200000, 1));
    writeFile(folder.file(QStringLiteral("bent.mp3")), randomBytes(200000, 2));
    auto w = makeWindow();
    openList(*w);
    store(*w, folder.file(QStringLiteral("keep.mp3")));
    store(*w, folder.file(QStringLiteral("bent.mp3")));
    w->IB_Transaction.executeImmediate(
        QStringLiteral("UPDATE TEST SET MP3FILE = CAST('other' AS BLOB SUB_TYPE 0) WHERE "
                       "MP3TITLE = 'bent.mp3'"));
    QString message, details;
    int boxes = 0;
    w->tellVerified = [&](const QString& m, const QString& d) {
        ++boxes;
        message = m;
        details = d;
    };
    QVERIFY(w->actVerify->isEnabled());
    w->actVerify->trigger();
    waitIdle(*w);
    QCOMPARE(boxes, 1);
    QVERIFY2(message.startsWith(QStringLiteral("2 files were checked.")), qPrintable(message));
    QCOMPARE(details, QStringLiteral("bent.mp3: differs from the file that was stored"));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// Rows whose info went (as another program would leave them) get it back while the window is
// idle, and the list stays as it was.
void TestVerify::idleWindowBackfillsOlderRows() {
    TempFolder folder;
    {
        auto w = makeWindow();
        openList(*w);
        for (int i = 0; i < 20; ++i) {
            const QString path = folder.file(QStringLiteral("s%1.mp3").arg(i));
            writeFile(path, randomBytes(3000 + i, quint32(i)));
            store(*w, path);
        }
        w->IB_Transaction.executeImmediate(QStringLiteral("DELETE FROM TEST_INFO"));
        clickClose(*w);
    }
    auto w = makeWindow();
    w->backfillInfo = true;
    openList(*w);
    for (int round = 0; round < 40 && infoRows() < 20; ++round)
        waitIdle(*w);
    QCOMPARE(infoRows(), 20);
    QCOMPARE(titles(*w).size(), 20);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

QTEST_MAIN(TestVerify)
#include "tst_verify.moc"
