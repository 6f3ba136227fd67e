#include "WindowDriver.h"
#include "db/DatabaseFixture.h"
#include "ui/CloseFlow.h"
#include "ui/JobController.h"
#include "ui/TitleList.h"

#include <QCloseEvent>
#include <QTest>
#include <QWidget>

namespace {

// A window that closes only when the flow lets it, as the program's does.
class Window : public QWidget {
public:
    ui::CloseFlow* flow = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (flow->mayClose())
            event->accept();
        else
            event->ignore();
    }
};

// One stored row held by the transaction, not committed, and the flow over it.
struct Closing : Database {
    ui::JobController jobs{connection, transaction, query};
    ui::TitleModel list;
    Window window;
    ui::CloseFlow flow{window, jobs, list};
    int asked = 0;

    Closing() {
        connection.connect();
        transaction.start();
        query.open();
        insertTitle(QStringLiteral("stored.mp3"));
        window.flow = &flow;
        window.show();
    }
    void wait() {
        while (jobs.isRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
    }
    // What another attachment sees committed.
    static int committedRows() {
        Database other;
        other.connection.connect();
        other.transaction.start();
        return other.scalar(QStringLiteral("select count(*) from TEST"));
    }
};

} // namespace

class TestCloseFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void closeKeepsOrDropsChanges_data();
    void closeKeepsOrDropsChanges();
};

void TestCloseFlow::closeKeepsOrDropsChanges_data() {
    QTest::addColumn<bool>("byButton"); // "Close", else the title-bar button
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("held");     // the transaction still holds the store
    QTest::addColumn<int>("committed"); // rows another attachment sees
    QTest::addColumn<bool>("keptChanges");
    const int none = QMessageBox::NoButton;
    QTest::newRow("busy: refused, beeps")
        << false << true << true << none << false << false << true << 0 << true;
    QTest::newRow("nothing changed: closes at once")
        << false << false << false << none << false << true << true << 0 << false;
    QTest::newRow("keep: commits, then closes")
        << false << false << true << int(QMessageBox::Yes) << true << true << false << 1 << false;
    QTest::newRow("don't keep: rolls back and closes")
        << false << false << true << int(QMessageBox::No) << true << true << false << 0 << false;
    QTest::newRow("cancel: stays, changes kept")
        << false << false << true << int(QMessageBox::Cancel) << true << false << true << 0 << true;
    QTest::newRow("Close: commits without asking")
        << true << false << true << none << false << true << false << 1 << false;
    QTest::newRow("Close, nothing changed: closes")
        << true << false << false << none << false << true << true << 0 << false;
}

// The close's decisions, each to its end: what is asked, whether the window goes, and what the
// database keeps of a store not yet committed.
void TestCloseFlow::closeKeepsOrDropsChanges() {
    QFETCH(bool, byButton);
    QFETCH(bool, busy);
    QFETCH(bool, changed);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, closed);
    QFETCH(bool, held);
    QFETCH(int, committed);
    QFETCH(bool, keptChanges);
    TempFolder folder;
    CaughtFeedback caught;
    {
        Closing d;
        d.flow.busy = [busy] { return busy; };
        d.flow.askKeep = [&d, answer] {
            ++d.asked;
            return QMessageBox::StandardButton(answer);
        };
        if (changed) d.flow.changes().addStored(1, {folder.file("stored.mp3")});
        if (byButton)
            d.flow.closeClicked();
        else
            d.window.close();
        d.wait();
        QCOMPARE(d.asked, asked ? 1 : 0);
        QCOMPARE(d.window.isVisible(), !closed);
        QCOMPARE(d.flow.changes().any(), keptChanges);
        QCOMPARE(d.transaction.isActive(), held);
        QCOMPARE(caught.beeps, busy ? 1 : 0);
        QVERIFY2(caught.errors.isEmpty(), qPrintable(caught.errors.join('\n')));
        // What is left open rolls back as the program ends.
        if (d.transaction.isActive()) d.transaction.rollback();
    }
    QCOMPARE(Closing::committedRows(), committed);
}

QTEST_MAIN(TestCloseFlow)
#include "tst_closeflow.moc"
