#pragma once

#include "ui/Changes.h"
#include "ui/jobs/ChangeJobs.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <functional>

class QWidget;

namespace ui {

class JobController;
class TitleModel;

// Whether the window may close over what the session holds uncommitted, and the commit or the
// rollback that its closing takes.
class CloseFlow : public QObject {
    Q_OBJECT
public:
    // Closes window; runs the commit and the rollback on jobs; the commit closes list's cursor.
    CloseFlow(QWidget& window, JobController& jobs, TitleModel& list);

    // Whether the user's job runs or waits, or a dialog of one is up: closing waits for it.
    std::function<bool()> busy;
    // Asked when the window closes other than through "Close" with changes not yet kept.
    std::function<QMessageBox::StandardButton()> askKeep;

    Changes& changes() { return m_changes; }
    const Changes& changes() const { return m_changes; }

    // The window is about to close: whether it may now. Asks first whether to keep the
    // changes; keeping them commits, and the window closes once the commit succeeded.
    bool mayClose();
    // "Close": stops the running store or save, else commits and closes.
    void closeClicked();
    // Starts the commit; the window closes once it succeeded.
    void commitAndClose();
    // Closes the window without a question: what it held is done with.
    void closeNow();
    // A store or save was cancelled: the second click of that double click must not close.
    void noteCancelled() { m_cancelledAt.start(); }
    // A signal arrived: cancels what runs and ends the event loop, committing nothing.
    void endBySignal();
    // Not 0 when the window closed with something the user was told did not end as it should.
    int closingStatus() const { return m_closingStatus; }

signals:
    // A job's end arrived: what the commands can do may have changed.
    void changed();

private:
    void commitEnded(const CommitResult& result);
    void rollbackEnded(const RollbackResult& result);

    QWidget& m_window;
    JobController& m_jobs;
    TitleModel& m_list;
    Changes m_changes;
    QElapsedTimer m_cancelledAt; // when the last store or save was cancelled
    bool m_closingNow = false;
    int m_closingStatus = 0;
};

} // namespace ui
