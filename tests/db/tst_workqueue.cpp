/*
 * Drives db::WorkQueue through a small subclass, Pieces, that records each piece handed out and
 * each piece finished. The cases use these records to check where given-back pieces go, when the
 * own reader and close() wait, which failure close() reports, and that concurrent lanes finish
 * each piece exactly once. Lanes call take(false, ...) and the own reader calls take(true, ...); a
 * result of -1 means no piece will come. done() and handed() copy the records under the base's
 * m_mutex, so the main thread can read them while other threads run.
 */
#include "db/WorkQueue_p.h"

#include <QTest>
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

// The queue that the ranged and the whole-file reads share, on its own: no database, real
// threads. Waits are shown by what a reader gets, never by how long it took.
namespace {

class Pieces final : public db::WorkQueue {
public:
    Pieces(int count, Returned returned) : WorkQueue(count, returned) {}

    void finished(int piece, bool own) {
        // Hands the recording step to the base's finished; own tells whether the own reader or a
        // lane held the piece.
        WorkQueue::finished(own, [&] { m_done.push_back(piece); });
    }
    std::vector<int> done() const {
        const std::lock_guard lock(m_mutex);
        return m_done;
    }
    std::vector<int> handed() const {
        const std::lock_guard lock(m_mutex);
        return m_handed;
    }

private:
    // Runs on every hand-out, so a piece given back and taken again is recorded twice, as the {0,
    // 0} checks expect.
    void taken(int piece) override { m_handed.push_back(piece); }

    std::vector<int> m_done, m_handed;
};

std::exception_ptr failure(const char* what) {
    return std::make_exception_ptr(std::runtime_error(what));
}

// Gives back the what() text of the stored exception, so a case can tell which failure close()
// kept.
QString message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromLatin1(e.what());
    }
}

} // namespace

class TestWorkQueue : public QObject {
    Q_OBJECT
private slots:
    void givenBackGoesTo_data();
    void givenBackGoesTo();
    void ownReaderWaitsWhileLanesHold_data();
    void ownReaderWaitsWhileLanesHold();
    void closeWaitsForLanesAndLateOnesFindItOver();
    void firstFailureCounts();
    void everyPieceOnceAcrossThreads();
};

void TestWorkQueue::givenBackGoesTo_data() {
    // otherLaneGets is what a second lane's take returns once the first lane gives piece 0 back: 0
    // when any reader may take it again, -1 when only the own reader may.
    QTest::addColumn<bool>("toAnyone");
    QTest::addColumn<int>("otherLaneGets");
    QTest::newRow("ranges: any reader") << true << 0;
    // A lane that could not see a file's row: another lane would not either.
    QTest::newRow("whole files: the own reader only") << false << -1;
}

void TestWorkQueue::givenBackGoesTo() {
    QFETCH(bool, toAnyone);
    QFETCH(int, otherLaneGets);
    Pieces queue(1, toAnyone ? Pieces::Returned::ToAnyone : Pieces::Returned::ToOwn);
    QCOMPARE(queue.take(false, {}), 0);
    queue.giveBack(0);
    QCOMPARE(queue.take(false, {}), otherLaneGets);
    // Either way piece 0 is handed out twice and finished once. With ToAnyone, the second lane
    // finishes it and the own reader then finds nothing; with ToOwn, the own reader gets it.
    if (otherLaneGets >= 0) {
        queue.finished(otherLaneGets, false);
        QCOMPARE(queue.take(true, {}), -1);
    } else {
        QCOMPARE(queue.take(true, {}), 0);
        queue.finished(0, true);
    }
    QCOMPARE(queue.done(), std::vector<int>{0});
    QCOMPARE(queue.handed(), (std::vector<int>{0, 0}));
    QVERIFY(!queue.close());
}

void TestWorkQueue::ownReaderWaitsWhileLanesHold_data() {
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("ownGets");
    QTest::newRow("the lane gives its piece back") << false << 0;
    QTest::newRow("stop is requested") << true << -1;
}

void TestWorkQueue::ownReaderWaitsWhileLanesHold() {
    QFETCH(bool, stop);
    QFETCH(int, ownGets);
    Pieces queue(1, Pieces::Returned::ToOwn);
    QCOMPARE(queue.take(false, {}), 0);
    std::stop_source stopping;
    std::atomic<bool> asking = false;
    // -2 is neither a piece nor -1, so a value the own thread never wrote would show.
    int got = -2;
    std::thread own([&] {
        asking = true;
        got = queue.take(true, stopping.get_token());
    });
    // The outcome does not depend on whether take is already waiting. If giveBack comes first,
    // take still returns 0. In the stop row, the piece is given back only after join, so only the
    // stop can end the wait.
    while (!asking)
        std::this_thread::yield();
    if (stop) {
        stopping.request_stop();
        own.join();
        queue.giveBack(0);
    } else {
        queue.giveBack(0);
        own.join();
    }
    QCOMPARE(got, ownGets);
    if (got >= 0) queue.finished(got, true);
    QVERIFY(!queue.close());
}

void TestWorkQueue::closeWaitsForLanesAndLateOnesFindItOver() {
    Pieces queue(3, Pieces::Returned::ToAnyone);
    QCOMPARE(queue.take(false, {}), 0);
    std::atomic<bool> closed = false;
    std::exception_ptr ended;
    std::thread closing([&] {
        ended = queue.close();
        closed = true;
    });
    // The lane sees the end asked for, and close() still waits for its piece.
    while (!queue.isOver())
        std::this_thread::yield();
    // Read before the held piece is finished, at a point where the test expects close() to be
    // still waiting.
    const bool closedWhileHeld = closed;
    queue.finished(0, false);
    closing.join();
    QVERIFY(!closedWhileHeld);
    QVERIFY(!ended);
    // Pieces were left, but a lane that comes now, and the own reader, get none.
    QCOMPARE(queue.take(false, {}), -1);
    QCOMPARE(queue.take(true, {}), -1);
    QCOMPARE(queue.done(), std::vector<int>{0});
}

void TestWorkQueue::firstFailureCounts() {
    Pieces queue(4, Pieces::Returned::ToAnyone);
    QCOMPARE(queue.take(false, {}), 0);
    // The own reader takes too, and gets the next piece, 1, while the lane still holds 0.
    QCOMPARE(queue.take(true, {}), 1);
    queue.fail(failure("lane"), false);
    queue.fail(failure("own"), true);
    QVERIFY(queue.isOver());
    // Once a failure has ended the queue, the own reader gets no more pieces, although 2 and 3
    // were never handed out.
    QCOMPARE(queue.take(true, {}), -1);
    // The lane's failure let go of its piece: close() does not wait for it.
    const std::exception_ptr first = queue.close();
    QVERIFY(first);
    QCOMPARE(message(first), QStringLiteral("lane"));
}

void TestWorkQueue::everyPieceOnceAcrossThreads() {
    constexpr int count = 2000;
    Pieces queue(count, Pieces::Returned::ToAnyone);
    // Give-backs stop once count hand-outs have been recorded, so the loops end even though
    // given-back pieces circulate again.
    const auto read = [&](bool own, int lane) {
        for (int piece; (piece = queue.take(own, {})) >= 0;) {
            // Some lanes give every third piece back, to be read by whoever comes next.
            if (!own && lane % 2 == 0 && piece % 3 == 0 && queue.handed().size() < size_t(count))
                queue.giveBack(piece);
            else
                queue.finished(piece, own);
        }
    };
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back(read, false, lane);
    read(true, -1);
    // Called once the own reader has run dry, before the lanes are joined; the sorted done list
    // must then be exactly 0..count-1.
    QVERIFY(!queue.close());
    for (std::thread& lane : lanes)
        lane.join();
    std::vector<int> done = queue.done();
    std::sort(done.begin(), done.end());
    std::vector<int> all(count);
    for (int i = 0; i < count; ++i)
        all[size_t(i)] = i;
    QCOMPARE(done, all);
}

QTEST_GUILESS_MAIN(TestWorkQueue)
#include "tst_workqueue.moc"
