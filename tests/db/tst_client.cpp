#include "TestSupport.h"
#include "WindowDriver.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"

#include <QTest>

// Runs in a process of its own: the client library is loaded once per process.
class TestClient : public QObject {
    Q_OBJECT
private slots:
    void missingLibraryFailsEachConnectUntilLoaded();
};

void TestClient::missingLibraryFailsEachConnectUntilLoaded() {
    QStringList errors;
    ui::setErrorBoxHook([&](const QString& text) { errors << text; });
    db::Client::useUserLockFolder();
    QVERIFY(!db::Client::load("libfbclient-does-not-exist.so.2"));
    TempFolder folder;
    TfrmSonacrate w;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        openList(w);
        QCOMPARE(errors.size(), attempt);
        QCOMPARE(errors.last(), QStringLiteral("InterBase Client GDS32.DLL is not installed."));
        QVERIFY(!w.qmp3.isOpen());
        QCOMPARE(w.dsMP3.rowCount(), 0);
    }
    QVERIFY(!QFile::exists("test.gdb"));
    QVERIFY(db::Client::load());
    openList(w);
    QCOMPARE(errors.size(), 2);
    QVERIFY(w.qmp3.isOpen());
}

QTEST_MAIN(TestClient)
#include "tst_client.moc"
