#pragma once

#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "db/Transfer.h"
#include "db/Worker.h"
#include "ui/TitleList.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
namespace ui {
class Player;
}

// The program's one window: three buttons, the title list and the database components.
// Stores, saves and the commit of "Close" run as jobs on a worker thread; while one runs the
// window is busy and never waits on the engine.
class TfrmSonacrate : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSonacrate(const db::Settings& settings = db::Settings::fromEnvironment(),
                           QWidget* parent = nullptr);
    ~TfrmSonacrate() override;

    // A job runs: a store, a drop's run, a save, the copy for the player, or the commit.
    bool isBusy() const { return m_busy != Busy::Idle; }

    // Handlers. Each one's errors end it and are shown in the error box.
    void FormActivate();
    bool FormCloseQuery();
    void btn_CancelClick();
    void btn_TestItClick();
    void bbSaveClick();
    void IB_Connection1BeforeConnect(db::Connection& connection);
    // Files and folders dropped on the window: stored one after another in one busy run.
    void storeDropped(const QStringList& paths);
    // Deletes the list's marked rows, or its current row, after asking.
    void deleteChosen();
    // Plays a row's stored file; a second play stops the first.
    void playRow(int row);
    void stopPlaying();
    // SIGINT, SIGTERM or SIGHUP arrived: cancels what runs and ends the event loop.
    void endBySignal(int signal);

    // Visible controls.
    QLabel* Label1;
    QPushButton* btn_TestIt;
    QPushButton* btn_Cancel;
    QPushButton* bbSave;
    ui::TitleList* IB_LookupList1;
    QProgressBar* pbProgress;

    // Database components, declared so that they are destroyed in reverse order: the query
    // closes, the transaction rolls back if still open, the connection detaches.
    db::Connection IB_Connection1;
    db::Transaction IB_Transaction;
    db::Script IB_Script1;
    db::Query qmp3;
    ui::TitleModel dsMP3;

    // What the dialogs answer: a chosen path, or empty for cancel. Tests replace these.
    std::function<QString()> chooseFileToStore;
    std::function<QString(const QString& suggested)> chooseFileToSave;
    // Asked when the window closes other than through "Close" with changes not yet kept.
    std::function<QMessageBox::StandardButton()> askKeepFiles;
    // Asked before rows are deleted, with their count.
    std::function<QMessageBox::StandardButton(int count)> askDelete;

    // The player, made on first use.
    ui::Player* player();

    // Stores and saves show progress once they run longer than this.
    int progressDelayMs = 300;
    // Whether the player is made as soon as the window shows, or only on the first play.
    bool preloadPlayer = true;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class Busy { Idle, Storing, Dropping, Saving, Preparing, Committing };

    // Runs an open or save dialog (a QFileDialog::AcceptMode); the chosen path, or empty.
    QString runDialog(int mode, const QString& suggested);
    // Store and save: "Close" reads "Cancel" and stops the job.
    void enterBusy(Busy kind);
    void leaveBusy();
    // Runs job on the worker; jobEnded() follows on this thread.
    void runJob(Busy kind, std::function<db::Outcome(std::stop_token)> job);
    void jobEnded(Busy kind, std::exception_ptr failure);
    // Commits on the worker, then closes the window.
    void commitAndClose();
    void showProgress();
    void pressEnter();

    Busy m_busy = Busy::Idle;
    db::Progress m_progress; // of the running store or save
    db::Outcome m_outcome{}; // the last job's, set on the worker before its end arrives
    QStringList m_runFiles;  // of a dropped run
    std::vector<db::StoreFailure> m_failures; // of a dropped run, filled by the worker
    QString m_playCopy;                       // the copy being written for the player
    int m_playRow = -1;
    int m_stored = 0, m_deleted = 0; // since the last commit
    ui::Player* m_player = nullptr;
    QTimer m_progressTimer;      // shows m_progress while busy
    QElapsedTimer m_busyClock;   // since the job started
    QString m_lastFolder;        // where the last dialog chose its file
    QElapsedTimer m_cancelledAt; // when the last store or save was cancelled
    bool m_closingByButton = false;
    bool m_centred = false;
    bool m_skipActivate = false;
    // Last: destroyed first, waiting for a running job while the components still exist.
    db::Worker m_worker{IB_Connection1};
};
