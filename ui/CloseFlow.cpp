#include "ui/CloseFlow.h"

#include "ui/Feedback.h"
#include "ui/JobController.h"
#include "ui/Signals.h"
#include "ui/TitleList.h"

#include <QApplication>
#include <QScopedValueRollback>
#include <QWidget>

namespace ui {

CloseFlow::CloseFlow(QWidget& window, JobController& jobs, TitleModel& list)
    : m_window(window), m_jobs(jobs), m_list(list) {}

bool CloseFlow::mayClose() {
    // A job holds the transaction: the window manager's close must wait for it.
    if (busy && busy()) {
        beep();
        return false;
    }
    // After a signal nobody is there to answer; the transaction rolls back as the window goes.
    if (m_closingNow || !m_changes.any() || caughtSignal()) return true;
    // Files stored since the last commit are not thrown away without asking.
    const QMessageBox::StandardButton answer = askKeep();
    if (caughtSignal()) return true;
    switch (answer) {
    case QMessageBox::Yes:
        guarded([this] { commitAndClose(); });
        return false;
    case QMessageBox::No:
        m_jobs.start(std::make_unique<RollbackJob>(), this,
                     std::bind_front(&CloseFlow::rollbackEnded, this));
        m_changes.forget();
        return true;
    default:
        return false;
    }
}

void CloseFlow::closeClicked() {
    if (m_jobs.isBusy()) {
        const bool stoppable = m_jobs.busyJob()->isStoppable();
        // During a store or save the button reads "Cancel" and stops it; one that still waits
        // (behind an open the engine has not answered) never starts.
        if (m_jobs.dropWaiting()) return;
        if (stoppable) m_jobs.requestStop();
        return;
    }
    if (m_cancelledAt.isValid() && m_cancelledAt.elapsed() < QApplication::doubleClickInterval())
        return;
    // Nothing to keep: no commit to wait for, even while the database is still opening.
    if (!m_changes.any()) {
        closeNow();
        return;
    }
    commitAndClose();
}

void CloseFlow::commitAndClose() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_jobs.start(std::make_unique<CommitJob>(), this,
                 std::bind_front(&CloseFlow::commitEnded, this));
    emit changed();
}

void CloseFlow::closeNow() {
    const QScopedValueRollback now(m_closingNow, true);
    m_window.close();
}

void CloseFlow::endBySignal() {
    // Whatever runs is cancelled and nothing is committed; the components roll back and detach
    // on the worker as the program ends, or the process ends without them when the engine does
    // not return.
    m_jobs.abandon();
    QCoreApplication::exit(exitStatus(0));
}

void CloseFlow::commitEnded(const CommitResult& result) {
    // The commit closed the list's cursor, whether it succeeded or not.
    m_list.clear();
    emit changed();
    if (caughtSignal()) return;
    QApplication::restoreOverrideCursor();
    if (result.connectionLost) return;
    // A failed commit leaves the window open; its next activation opens the list again.
    if (result.failure) {
        guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    m_changes.forget();
    if (result.waitingFiles > 0) {
        showErrorBox(waitingFilesText(result));
        m_closingStatus = 1;
    }
    closeNow();
    emit changed();
}

void CloseFlow::rollbackEnded(const RollbackResult& result) {
    emit changed();
    if (caughtSignal() || result.connectionLost) return;
    if (result.failure) guarded([&] { std::rethrow_exception(result.failure); });
    emit changed();
}

} // namespace ui
