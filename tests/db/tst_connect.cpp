// Connecting to a server that does not answer as a Firebird server should: all on 127.0.0.1,
// no server needed.
#include "TestSupport.h"
#include "WindowDriver.h"
#include "common/SilentListener.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "ui/Feedback.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <ibase.h>
#include <optional>
#include <poll.h>
#include <thread>

namespace {

// Far below the client's own 180 s, far above the 2 s asked for.
constexpr qint64 kReturnedMs = 30000;

// Answers each connection with bytes of another protocol, then hangs up.
class WrongProtocolServer {
public:
    explicit WrongProtocolServer(int listening)
        : m_thread([listening](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  pollfd ready{listening, POLLIN, 0};
                  if (::poll(&ready, 1, 50) <= 0) continue;
                  const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                  if (peer < 0) continue;
                  pollfd request{peer, POLLIN, 0};
                  char buffer[4096];
                  if (::poll(&request, 1, 5000) > 0 && ::recv(peer, buffer, sizeof buffer, 0) > 0) {
                      static const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
                      ::send(peer, reply, sizeof reply - 1, MSG_NOSIGNAL);
                  }
                  ::close(peer);
              }
          }) {}

private:
    std::jthread m_thread;
};

db::Settings serverSettings(quint16 port, int timeout) {
    db::Settings settings;
    settings.password = "Not-the-pass-77";
    settings.database = QStringLiteral("127.0.0.1/%1:/nowhere/x.fdb").arg(port);
    settings.connectTimeout = timeout;
    return settings;
}

} // namespace

class TestConnect : public QObject, public CaughtFeedback {
    Q_OBJECT

private slots:
    void initTestCase() { loadClient(); }
    void init() { errors.clear(); }
    void cleanup() {
        qunsetenv("BLOBINSERTS_DATABASE");
        qunsetenv("BLOBINSERTS_CONNECT_TIMEOUT");
    }

    void noAnswer_data();
    void noAnswer();
    void windowSaysUnreachable();
    void windowAnswersWhileServerIsSilent();
    void jobWithoutThreadFails();
};

void TestConnect::noAnswer_data() {
    using Kind = db::Error::Kind;
    QTest::addColumn<int>("mode"); // 0 silent, 1 refused, 2 another protocol
    QTest::addColumn<int>("kind");
    QTest::addColumn<long>("code");
    QTest::newRow("never answers") << 0 << int(Kind::Unreachable) << long(isc_connect_reject);
    // Refused at once: the engine's own words, which name the host.
    QTest::newRow("refused") << 1 << int(Kind::Database) << long(isc_network_error);
    // An answer, just not Firebird's: the same code as a timeout, but no timeout.
    QTest::newRow("another protocol") << 2 << int(Kind::Database) << long(isc_connect_reject);
}

void TestConnect::noAnswer() {
    QFETCH(int, mode);
    QFETCH(int, kind);
    QFETCH(long, code);
    SilentListener listener(mode == 1 ? SilentListener::Mode::Refuse
                                      : SilentListener::Mode::Listen);
    if (!listener.port()) QSKIP("cannot bind a socket to 127.0.0.1");
    std::optional<WrongProtocolServer> server;
    if (mode == 2) server.emplace(listener.socket());

    db::Connection connection;
    connection.setParams(serverSettings(listener.port(), 2).connectionParams());
    const QString address = QStringLiteral("127.0.0.1:%1").arg(listener.port());
    QCOMPARE(connection.serverAddress(), address);
    QElapsedTimer clock;
    clock.start();
    try {
        connection.connect();
        QFAIL("attached to a server that is none");
    } catch (const db::Error& e) {
        QVERIFY2(clock.elapsed() < kReturnedMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(int(e.kind()), kind);
        QCOMPARE(e.iscCode(), code);
        const QString shown = ui::errorMessage(e);
        if (e.kind() == db::Error::Kind::Unreachable) {
            QCOMPARE(e.subject(), address);
            QCOMPARE(e.limit(), qint64(2));
        } else {
            QVERIFY2(shown.startsWith(QStringLiteral("ISC ERROR CODE:%1\r\n").arg(code)),
                     qPrintable(shown));
        }
        QVERIFY(!shown.contains("Not-the-pass-77"));
    }
    QVERIFY(!connection.isConnected());
}

// From the environment to the error box.
void TestConnect::windowSaysUnreachable() {
    TempFolder local;
    SilentListener listener;
    if (!listener.port()) QSKIP("cannot bind a socket to 127.0.0.1");
    qputenv("BLOBINSERTS_DATABASE", serverSettings(listener.port(), 2).database.toUtf8());
    qputenv("BLOBINSERTS_CONNECT_TIMEOUT", "2");
    auto w = makeWindow(db::Settings::fromEnvironment());
    QElapsedTimer clock;
    clock.start();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, int(kReturnedMs));
    QVERIFY(clock.elapsed() < kReturnedMs);
    QCOMPARE(errors[0],
             QStringLiteral("Cannot reach the database server 127.0.0.1:%1: no answer within 2 s.")
                 .arg(listener.port()));
    QVERIFY(!w->dsMP3.isOpen());
    QVERIFY(QDir(local.path()).isEmpty());
}

// The open waits on the worker: the window's loop runs, the list says what it waits for, and
// "Close" ends the window without waiting for the engine.
void TestConnect::windowAnswersWhileServerIsSilent() {
    TempFolder local;
    SilentListener listener;
    if (!listener.port()) QSKIP("cannot bind a socket to 127.0.0.1");
    auto w = makeWindow(serverSettings(listener.port(), 4));
    w->slowOpenMs = 300;
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(w->isWorking());
    const QString host = QStringLiteral("127.0.0.1/%1").arg(listener.port());
    QCOMPARE(w->IB_LookupList1->status(), "Opening /nowhere/x.fdb on " + host + "…");
    // A timer of the window's thread fires while the engine waits.
    bool ticked = false;
    QTimer::singleShot(600, [&] { ticked = true; });
    QTRY_VERIFY(ticked);
    QVERIFY(w->isWorking());
    QVERIFY2(w->IB_LookupList1->status().startsWith("Still waiting for the database server"),
             qPrintable(w->IB_LookupList1->status()));
    // A store asked for meanwhile waits for the open; "Cancel" drops it.
    writeFile(local.file("a.mp3"), "a");
    w->chooseFileToStore = [&] { return local.file("a.mp3"); };
    w->btn_TestIt->click();
    QVERIFY(w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Cancel"));
    w->btn_Cancel->click();
    QVERIFY(!w->isBusy());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    // Nothing to commit: Close closes at once, the open still under way.
    w->btn_Cancel->click();
    QVERIFY(!w->isVisible());
    QVERIFY(w->isWorking());
    QVERIFY(errors.isEmpty());
    // The program's end gives the engine a moment, then goes without it.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!w->finish(200));
    QVERIFY(clock.elapsed() < kReturnedMs);
}

// When no thread can be made for a job, it fails with an error and leaves nothing busy.
void TestConnect::jobWithoutThreadFails() {
    TempFolder local;
    writeFile("a.mp3", "abc");
    auto w = makeWindow();
    openList(*w);
    QVERIFY(errors.isEmpty());
    db::Worker::refuseThreads = true;
    store(*w, local.file("a.mp3"));
    db::Worker::refuseThreads = false;
    QCOMPARE(errors.size(), 1);
    QVERIFY(!w->isBusy());
    QVERIFY(!w->isWorking());
    QCOMPARE(w->btn_Cancel->text(), QStringLiteral("Close"));
    QVERIFY(w->btn_TestIt->isEnabled());
    // The connection is still this thread's: the next job runs.
    store(*w, local.file("a.mp3"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(titles(*w), QStringList{"a.mp3"});
}

QTEST_MAIN(TestConnect)
#include "tst_connect.moc"
