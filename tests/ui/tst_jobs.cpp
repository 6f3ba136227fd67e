#include "db/DatabaseFixture.h"
#include "db/Store.h"
#include "ui/JobController.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/ListJobs.h"
#include "ui/jobs/TransferJobs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <memory>
#include <optional>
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
    void listAnswersBesideAStore_data();
    void listAnswersBesideAStore();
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

void TestJobs::listAnswersBesideAStore_data() {
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"filter", "count", "size", "refresh", "fetch", "copy for playing"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// While a store is held in the middle of its file, the list's jobs and a copy for playing end
// before it, and see the row an earlier store of the session left uncommitted.
void TestJobs::listAnswersBesideAStore() {
    QFETCH(QString, kind);
    TempFolder folder;
    Jobs d({"committed"});
    QDir().mkpath("files");
    const QByteArray firstBytes = randomBytes(3 * db::transferStep + 17);
    writeFile("files/first.mp3", firstBytes);
    writeFile("files/second.wav", randomBytes(4 * db::transferStep, 2));
    d.jobs.start(std::make_unique<ui::StoreJob>(QDir::current().filePath("files/first.mp3")),
                 nullptr, d.note<ui::StoreResult>("first store"));
    d.wait();
    std::optional<ui::FilterResult> found;
    d.jobs.start(std::make_unique<ui::FilterJob>("first", 10), nullptr,
                 [&](const ui::FilterResult& result) { found = result; });
    d.wait();
    QVERIFY(found && !found->failure && found->rows.size() == 1);
    const qint64 id = found->rows.id(0);
    const db::BlobId file = *found->rows.file(0);
    // The whole list again, one row shown, so that a fetch has the rest to bring.
    d.jobs.start(std::make_unique<ui::FilterJob>("", 1), nullptr,
                 [&](const ui::FilterResult& result) { found = result; });
    d.wait();
    QVERIFY(found && !found->failure && found->rows.size() == 1 && !found->atEnd);
    const QString shownFirst = found->rows.title(0);
    d.ends.clear();

    // The second store waits after its first segment until the job's end has arrived, or a
    // bound passes: then the store goes on and the order of the ends tells.
    StoreHold hold;
    d.jobs.start(std::make_unique<ui::StoreJob>(QDir::current().filePath("files/second.wav")),
                 nullptr, d.note<ui::StoreResult>("store"));
    hold.waitHeld();

    QStringList titles; // what the job saw
    auto ended = [&](const ui::JobEnd& end) {
        d.note<ui::JobEnd>(kind)(end);
        hold.release();
    };
    std::function<void(const ui::ListResult&)> listEnded = [&](const ui::ListResult& result) {
        for (int r = 0; r < result.rows.size(); ++r)
            titles << result.rows.title(r);
        ended(result);
    };
    qint64 counted = -1;
    std::optional<qint64> size;
    const QString copy = QDir::current().filePath("play.copy");
    auto feed = std::make_shared<ui::CopyFeed>();
    if (kind == "filter") {
        d.jobs.start(std::make_unique<ui::FilterJob>("FIRST", 10), nullptr,
                     ui::FilterJob::Handler(listEnded));
    } else if (kind == "count") {
        d.jobs.start(std::make_unique<ui::CountJob>("first"), nullptr,
                     [&](const ui::CountResult& result) {
                         counted = result.count;
                         ended(result);
                     });
    } else if (kind == "size") {
        d.jobs.start(std::make_unique<ui::SizeJob>(id, file), nullptr,
                     [&](const ui::SizeResult& result) {
                         size = result.size;
                         ended(result);
                     });
    } else if (kind == "refresh") {
        d.jobs.start(std::make_unique<ui::RefreshJob>(10), nullptr,
                     ui::RefreshJob::Handler(listEnded));
    } else if (kind == "fetch") {
        titles << shownFirst;
        d.jobs.start(std::make_unique<ui::FetchJob>(10), nullptr, ui::FetchJob::Handler(listEnded));
    } else {
        d.jobs.start(std::make_unique<ui::CopyToPlayJob>(id, file, copy, "first.mp3", feed),
                     nullptr, [&](const ui::SaveResult& result) { ended(result); });
    }
    d.wait();
    QCOMPARE(d.ends, (QStringList{kind, "store"}));
    titles.sort();
    if (kind == "filter")
        QCOMPARE(titles, QStringList{"first.mp3"});
    else if (kind == "count")
        QCOMPARE(counted, 1);
    else if (kind == "size")
        QCOMPARE(size, std::optional<qint64>(firstBytes.size()));
    else if (kind == "copy for playing")
        QVERIFY(feed->complete() && readFile(copy) == firstBytes);
    else // the second store's row is not posted yet
        QCOMPARE(titles, (QStringList{"committed", "first.mp3"}));
}

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
