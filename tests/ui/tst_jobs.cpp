#include "db/DatabaseFixture.h"
#include "ui/JobController.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/ListJobs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>

namespace {

struct HoldResult : ui::JobEnd {
    bool stopped = false;
};

// Holds the worker until the test lets it go or the controller asks it to stop: a job of the
// test's own, which is all a new kind of job takes.
class HoldJob : public ui::JobOf<HoldResult> {
public:
    HoldJob(bool users, std::shared_ptr<std::atomic<bool>> release)
        : m_users(users), m_release(std::move(release)) {}
    bool isUsers() const override { return m_users; }
    void run(ui::JobContext&, std::stop_token stop) override {
        // Bounded, so that a controller that never asks leaves a failure, not a hung test.
        QElapsedTimer bound;
        bound.start();
        while (!stop.stop_requested() && !*m_release && bound.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_result.stopped = stop.stop_requested();
        if (m_result.stopped) m_result.outcome = db::Outcome::Cancelled;
    }

private:
    bool m_users;
    std::shared_ptr<std::atomic<bool>> m_release;
};

// The jobs over a fresh database of a few titles, and what their ends said, in order.
struct Jobs : fixture::Database {
    ui::JobController jobs{connection, transaction, query};
    QStringList ends;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

    explicit Jobs(const QStringList& titles = {}) {
        connection.connect();
        transaction.start();
        for (const QString& title : titles)
            insertTitle(title);
        transaction.commit();
    }

    void wait() {
        while (jobs.isRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Records the end as "name: cancelled", "name: failed" or "name".
    template <class R> std::function<void(const R&)> note(const QString& name) {
        return [this, name](const R& result) {
            if (result.outcome == db::Outcome::Cancelled)
                ends << name + QStringLiteral(": cancelled");
            else if (result.failure)
                ends << name + QStringLiteral(": failed");
            else
                ends << name;
        };
    }
    void hold(bool users, const QString& name) {
        jobs.start(std::make_unique<HoldJob>(users, release), nullptr, note<HoldResult>(name));
    }
};

} // namespace

class TestJobs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { loadClient(); }
    void backgroundJobGivesWayToUsers_data();
    void backgroundJobGivesWayToUsers();
    void filterDropsWaitingListJobs();
    void cancelDropsWaitingUserJobsButNotCommit();
    void endGoesNowhereOnceContextIsGone();
};

void TestJobs::backgroundJobGivesWayToUsers_data() {
    QTest::addColumn<bool>("usersArrives");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("user's job arrives") << true << QStringList{"background: cancelled", "arrived"};
    QTest::newRow("background job arrives") << false << QStringList{"background", "arrived"};
}

// A user's job arriving stops the running background one at its next step and makes the
// controller busy; a background one waits its turn.
void TestJobs::backgroundJobGivesWayToUsers() {
    QFETCH(bool, usersArrives);
    QFETCH(QStringList, expected);
    TempFolder folder;
    Jobs d;
    d.hold(false, "background");
    QVERIFY(!d.jobs.isBusy());
    const auto arrived = std::make_shared<std::atomic<bool>>(true);
    d.jobs.start(std::make_unique<HoldJob>(usersArrives, arrived), nullptr,
                 d.note<HoldResult>("arrived"));
    QCOMPARE(d.jobs.isBusy(), usersArrives);
    if (!usersArrives) *d.release = true;
    d.wait();
    QCOMPARE(d.ends, expected);
}

// A new filter makes the list's waiting count and fetch pointless: they end at once as
// cancelled, so that the list may ask again; the rest run, the filter last.
void TestJobs::filterDropsWaitingListJobs() {
    TempFolder folder;
    Jobs d({"apple", "banana", "cherry", "Blueberry"});
    d.jobs.start(std::make_unique<ui::OpenJob>(10), nullptr, d.note<ui::OpenResult>("open"));
    d.wait();
    d.hold(true, "hold");
    d.jobs.start(std::make_unique<ui::CountJob>("an"), nullptr, d.note<ui::CountResult>("count"));
    d.jobs.start(std::make_unique<ui::FetchJob>(10), nullptr, d.note<ui::ListResult>("fetch"));
    d.jobs.start(std::make_unique<ui::RefreshJob>(10), nullptr, d.note<ui::ListResult>("refresh"));
    QStringList filtered;
    d.jobs.start(std::make_unique<ui::FilterJob>("b", 10), nullptr,
                 [&](const ui::FilterResult& result) {
                     d.note<ui::FilterResult>("filter")(result);
                     for (int r = 0; r < result.rows.size(); ++r)
                         filtered << result.rows.title(r);
                 });
    QCOMPARE(d.ends, (QStringList{"open", "count: cancelled", "fetch: cancelled"}));
    *d.release = true;
    d.wait();
    QCOMPARE(d.ends, (QStringList{"open", "count: cancelled", "fetch: cancelled", "hold", "refresh",
                                  "filter"}));
    filtered.sort();
    QCOMPARE(filtered, (QStringList{"Blueberry", "banana"}));
}

// Cancel drops the user's jobs that wait behind one that does not return; they end as
// cancelled with nothing done, and a waiting commit stays.
void TestJobs::cancelDropsWaitingUserJobsButNotCommit() {
    TempFolder folder;
    Jobs d({"kept"});
    const int id = d.scalar("SELECT MIN(ID) FROM TEST");
    d.hold(true, "hold");
    std::optional<ui::DeleteResult> deleted;
    d.jobs.start(std::make_unique<ui::DeleteJob>(std::vector<qint64>{id}), nullptr,
                 [&](const ui::DeleteResult& result) {
                     deleted = result;
                     d.note<ui::DeleteResult>("delete")(result);
                 });
    d.jobs.start(std::make_unique<ui::RenameJob>(id, "renamed"), nullptr,
                 d.note<ui::RenameResult>("rename"));
    d.jobs.start(std::make_unique<ui::CommitJob>(), nullptr, d.note<ui::CommitResult>("commit"));
    QVERIFY(d.jobs.dropWaiting());
    QCOMPARE(d.ends, (QStringList{"delete: cancelled", "rename: cancelled"}));
    // Nothing in its end counts as deleted.
    QVERIFY(deleted && deleted->ids.empty() && deleted->failedId == 0);
    QVERIFY(d.jobs.has<ui::CommitJob>());
    QVERIFY(!d.jobs.dropWaiting());
    *d.release = true;
    d.wait();
    QCOMPARE(d.ends, (QStringList{"delete: cancelled", "rename: cancelled", "hold", "commit"}));
    QCOMPARE(d.scalar("SELECT COUNT(*) FROM TEST WHERE MP3TITLE = 'kept'"), 1);
}

// A handler whose context is gone, or whose jobs were abandoned, hears nothing; the controller's
// own end is still told while it is not abandoned.
void TestJobs::endGoesNowhereOnceContextIsGone() {
    TempFolder folder;
    Jobs d;
    int ended = 0;
    connect(&d.jobs, &ui::JobController::ended, this, [&] { ++ended; });
    auto context = std::make_unique<QObject>();
    d.jobs.start(std::make_unique<HoldJob>(true, d.release), context.get(),
                 d.note<HoldResult>("gone"));
    context.reset();
    *d.release = true;
    d.wait();
    QCOMPARE(ended, 1);
    *d.release = false;
    d.hold(true, "abandoned");
    d.jobs.abandon();
    d.wait();
    QVERIFY(d.jobs.waitFor(-1));
    QCoreApplication::processEvents();
    QCOMPARE(ended, 1);
    QVERIFY(d.ends.isEmpty());
}

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
