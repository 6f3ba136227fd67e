/*
 * Checks that a queued run of plays leaves out rows deleted while it plays. Queued puts the title
 * model, the job controller and the play queue over a fresh database. initTestCase makes two short
 * WAVs. The case stores four titles, opens the list, starts a run of three and waits for the first
 * sound. It then leaves out the chosen rows and starts their delete. At the end it compares the
 * titles heard and the one failure box with the expected ones.
 */
#include "common/UnderPulse.h"
#include "db/DatabaseFixture.h"
#include "ui/JobController.h"
#include "ui/PlayQueue.h"
#include "ui/Player.h"
#include "ui/TitleList.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/ListJobs.h"

#include <QApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

// The queue over the window's title model and jobs on a fresh database, without the window.
struct Queued : fixture::Database {
    ui::TitleModel model;
    // Members are built in the order they are declared, so queue must come after model and jobs,
    // which it is given.
    ui::JobController jobs{connection, transaction, query};
    ui::PlayQueue queue{model, jobs};

    Queued() { ui::feedList(model, jobs); }
    // Blocks for events until no job runs, so a job's result has reached the model before the
    // caller goes on.
    void wait() {
        while (jobs.isRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Scans only the rows shown; gives 0 when the title is not among them.
    qint64 idOf(const QString& title) const {
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.rows().title(r) == title) return model.idAt(r);
        return 0;
    }
};

} // namespace

class TestPlayQueue : public QObject {
    Q_OBJECT
    QTemporaryDir media;

    QString made(const char* name) const { return media.filePath(QLatin1String(name)); }

private slots:
    void initTestCase() {
        loadClient();
        // Each file is 2 seconds of a 330 Hz sine at 8 kHz mono; if sox cannot make one, the whole
        // case is skipped rather than failed.
        for (const char* name : {"a.wav", "c.wav"}) {
            QProcess sox;
            sox.start("sox",
                      {"-n", "-r", "8000", "-c", "1", made(name), "synth", "2", "sine", "330"});
            if (!sox.waitForFinished(60000) || sox.exitCode() != 0)
                QSKIP("sox cannot make the test's audio (bash .ci/deps --test)");
        }
    }
    void runLeavesOutRowsDeletedMeanwhile_data();
    void runLeavesOutRowsDeletedMeanwhile();
};

void TestPlayQueue::runLeavesOutRowsDeletedMeanwhile_data() {
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QStringList>("played");
    QTest::addColumn<QString>("failure"); // the one box at the end, or empty for none
    const QString notes = "b.txt: Cannot play this file: it is not audio, or its format is not "
                          "supported";
    // Deleting c.wav leaves only a.wav heard, and b.txt still fails; c.wav is no longer counted,
    // so the box says 1 of 2.
    QTest::newRow("a row to come") << QStringList{"c.wav"} << QStringList{"a.wav"}
                                   << "1 of 2 files were not played:\n" + notes;
    // With b.txt gone too, nothing fails, so no box is shown.
    QTest::newRow("the row that cannot play too")
        << QStringList{"b.txt", "c.wav"} << QStringList{"a.wav"} << QString();
    // x.wav is not in the run, so all three rows count and c.wav still plays.
    QTest::newRow("a row not in the run") << QStringList{"x.wav"} << QStringList{"a.wav", "c.wav"}
                                          << "1 of 3 files were not played:\n" + notes;
}

// Rows deleted while the run plays its first are neither played nor counted in its end's box;
// the delete runs first and the run goes on after it.
void TestPlayQueue::runLeavesOutRowsDeletedMeanwhile() {
    QFETCH(QStringList, deleted);
    QFETCH(QStringList, played);
    QFETCH(QString, failure);
    TempFolder folder;
    Queued d;
    d.store("a.wav", readFile(made("a.wav")));
    d.store("b.txt", QByteArray("not a sound at all\n").repeated(500));
    d.store("c.wav", readFile(made("c.wav")));
    d.store("x.wav", readFile(made("c.wav")));
    d.transaction.commit();
    d.jobs.start(std::make_unique<ui::OpenJob>(ui::TitleModel::batch), &d.model,
                 [&](const ui::OpenResult& result) { ui::showRows(d.model, result); });
    d.wait();
    QCOMPARE(d.model.rowCount(), 4);

    QStringList heard;
    ui::Player* player = d.queue.player();
    // Records the title at the playing row at each sound, in the order heard.
    connect(player, &ui::Player::audible, this,
            [&] { heard << d.model.titleOf(player->playingRow()); });
    QSignalSpy audible(player, &ui::Player::audible);
    QStringList failures;
    connect(&d.queue, &ui::PlayQueue::failed, this,
            [&](const QString& message, const QString& details) {
                failures << message + '\n' + details;
            });
    d.queue.playInOrder({d.idOf("a.wav"), d.idOf("b.txt"), d.idOf("c.wav")});
    // Waits for a.wav to sound, so the delete comes while the run is playing.
    QVERIFY(audible.wait(15000));

    std::vector<qint64> ids;
    for (const QString& title : deleted)
        ids.push_back(d.idOf(title));
    // As the window deletes.
    d.queue.leaveOut(ids);
    d.jobs.start(std::make_unique<ui::DeleteJob>(ids));
    // The run is over once it is no longer active, after its last play or failure.
    QTRY_VERIFY_WITH_TIMEOUT(!d.queue.runActive(), 30000);
    QVERIFY(!d.queue.isPlaying());
    QCOMPARE(heard, played);
    QCOMPARE(failures, failure.isEmpty() ? QStringList() : QStringList{failure});
    // Lets any job still running end before the case returns.
    d.wait();
}

int main(int argc, char* argv[]) {
    if (!underPrivateSoundServer(BLOBINSERTS_WITH_PULSE, argc, argv)) return 1;
    QApplication app(argc, argv);
    TestPlayQueue test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playqueue.moc"
