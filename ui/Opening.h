#pragma once

#include "ui/jobs/ListJobs.h"

#include <QObject>
#include <QTimer>
#include <functional>

namespace db {
class Connection;
}

namespace ui {

class JobController;
class TitleModel;

// The database's open on the window's activation: what a slow one says while the engine waits,
// and the database another program holds, which leaves nothing to do until an open succeeds.
class Opening : public QObject {
    Q_OBJECT
public:
    // Opens into model on jobs.
    Opening(JobController& jobs, TitleModel& model);

    // Whether the user's job runs or waits, or a dialog of one is up: no open starts then.
    std::function<bool()> busy;

    // How the list names the database, read from connection once: the connection is the
    // worker's whenever a job runs.
    void setDatabase(const db::Connection& connection);
    // Opens the list, with filter, when it is not open; reads it again when it is and the jobs
    // are idle. An open that takes longer than slowOpenMs says what it waits for.
    void activate(int slowOpenMs, const QString& filter);
    // Whether the window's activation should activate: not the one that closing a failed open's
    // error box brings, or it would fail again at once. The one after it retries.
    bool activationWanted() { return !std::exchange(m_skipActivate, false); }
    // The last open found the database held by another program.
    bool heldElsewhere() const { return m_heldElsewhere; }

signals:
    // A job's end arrived: what the commands can do may have changed.
    void changed();
    // The open brought its rows, into the model already.
    void opened(const ui::ListResult& result);
    // What the list should say in place of its rows; empty for nothing.
    void statusChanged(const QString& text);
    // The list should be read again: it was open, or rows that waited were committed.
    void refreshWanted();

private:
    void openEnded(const OpenResult& result);
    void settleEnded(const SettleResult& result);
    void tookLong();

    JobController& m_jobs;
    TitleModel& m_model;
    QString m_label;
    bool m_local = true;
    QTimer m_slow;
    int m_slowMs = 0;
    bool m_skipActivate = false;
    bool m_heldElsewhere = false;
};

} // namespace ui
