#include "ui/LostConnection.h"

#include "ui/CloseFlow.h"
#include "ui/Feedback.h"
#include "ui/JobController.h"
#include "ui/Signals.h"
#include "ui/TitleList.h"

#include <QFileInfo>

namespace ui {

LostConnection::LostConnection(JobController& jobs, TitleModel& list, CloseFlow& close)
    : m_jobs(jobs), m_list(list), m_close(close) {
    connect(&jobs, &JobController::connectionLost, this, &LostConnection::connectionLost);
}

void LostConnection::connectionLost(const LostWork& work) {
    emit changed();
    if (caughtSignal()) return;
    emit stopPlayback();
    Lost lost = take(work);
    m_list.clear();
    if (work.commitSent) {
        // The server may have committed before the link went: nothing is said until it tells.
        m_atCommit = std::move(lost);
        emit reopen();
        m_jobs.start(std::make_unique<ReckonJob>(), this,
                     std::bind_front(&LostConnection::reckonEnded, this));
        emit changed();
        return;
    }
    if (lost.details.isEmpty()) {
        guarded([&] { std::rethrow_exception(work.failure); });
        emit reopen();
        emit changed();
        return;
    }
    // Connects afresh and reads the list again before the files go again, if asked.
    report(lost, db::CommitState::NotCommitted, false);
    emit changed();
}

LostConnection::Lost LostConnection::take(const LostWork& work) {
    Changes::Names names = m_close.changes().take();
    Lost lost;
    lost.again = std::move(names.storedFiles);
    lost.deletes = int(names.deletedTitles.size());
    lost.renames = int(names.renamedLines.size());
    // A drop's files stored before the attachment went were as uncommitted as the others.
    lost.again << work.dropStored;
    lost.stores = int(lost.again.size());
    for (const QString& path : std::as_const(lost.again))
        lost.details << QFileInfo(path).fileName();
    for (const QString& title : std::as_const(names.deletedTitles))
        lost.details << deletedLine(title);
    lost.details << names.renamedLines;
    for (const QString& path : work.unstored) {
        lost.again << path;
        lost.details << beingStoredLine(path);
    }
    for (const QString& path : work.dropLeft) {
        lost.again << path;
        lost.details << notStoredYetLine(path);
    }
    for (const db::StoreFailure& failure : work.dropFailures)
        lost.details << failureLine(failure);
    return lost;
}

void LostConnection::report(const Lost& lost, db::CommitState state, bool asked) {
    const bool changes = lost.stores + lost.deletes + lost.renames > 0;
    showErrorBox(changes ? lostChangesText(lost.stores, lost.deletes, lost.renames, state)
                         : lostRunText(int(lost.details.size())),
                 lost.details.join(QLatin1Char('\n')));
    if (state == db::CommitState::Committed) {
        // What "Close" was for is done.
        m_close.closeNow();
        return;
    }
    // Connects afresh and reads the list again, unless that was done to ask the server; the
    // files go again in one run if asked, by default only when they are known not to be there.
    if (!asked) emit reopen();
    if (!lost.again.isEmpty() &&
        askStoreAgain(lost.again, state == db::CommitState::NotCommitted
                                      ? QMessageBox::Yes
                                      : QMessageBox::No) == QMessageBox::Yes)
        emit storeAgain(lost.again);
}

void LostConnection::reckonEnded(const ReckonResult& result) {
    emit changed();
    if (caughtSignal()) return;
    // A failure here leaves it unknown, which is what the box says; the open before it has
    // told why the server could not be asked.
    if (auto lost = std::exchange(m_atCommit, std::nullopt))
        report(*lost, result.failure ? db::CommitState::Unknown : result.commitState, true);
    emit changed();
}

} // namespace ui
