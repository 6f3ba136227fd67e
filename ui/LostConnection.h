#pragma once

#include "ui/jobs/ChangeJobs.h"

#include <QMessageBox>
#include <QObject>
#include <functional>
#include <optional>

namespace ui {

class CloseFlow;
class JobController;
class TitleModel;

// The attachment went: says what it took of the changes since the last commit, asks the server
// first after a commit that was sent, reconnects and offers the lost files to store again.
class LostConnection : public QObject {
    Q_OBJECT
public:
    // Hears jobs' lost connections; takes the changes from close, which closes the window once
    // the server says it kept the commit; list is cleared, its cursor gone.
    LostConnection(JobController& jobs, TitleModel& list, CloseFlow& close);

    // Whether to store the files again from disk, with the answer Enter gives.
    std::function<QMessageBox::StandardButton(const QStringList& paths,
                                              QMessageBox::StandardButton preset)>
        askStoreAgain;

signals:
    // A job's end arrived: what the commands can do may have changed.
    void changed();
    // Playback stops: its copy came through the attachment.
    void stopPlayback();
    // Connect afresh and read the list again.
    void reopen();
    // The user asked for these files to go again, in one run.
    void storeAgain(const QStringList& paths);

private:
    // What the attachment took: the changes since the last commit, and the store under way.
    struct Lost {
        QStringList again;   // files to offer to store again
        QStringList details; // one line each
        int stores = 0, deletes = 0, renames = 0;
    };
    void connectionLost(const LostWork& work);
    Lost take(const LostWork& work);
    // Says what became of them, and offers the files again unless they were kept; asked: the
    // server was asked, on a connection made afresh for it.
    void report(const Lost& lost, db::CommitState state, bool asked);
    void reckonEnded(const ReckonResult& result);

    JobController& m_jobs;
    TitleModel& m_list;
    CloseFlow& m_close;
    std::optional<Lost> m_atCommit; // waiting for the server to say what it kept
};

} // namespace ui
