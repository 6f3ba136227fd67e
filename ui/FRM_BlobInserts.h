#pragma once

#include "db/Session.h"
#include "db/Settings.h"
#include "ui/JobController.h"
#include "ui/PlayQueue.h"
#include "ui/TitleList.h"
#include "ui/jobs/BackupJobs.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/ListJobs.h"
#include "ui/jobs/TransferJobs.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
namespace ui {
class Player;
}

// The program's one window: three buttons, the title list and the database components.
// Every call into the engine is a job of the job controller, on its worker thread; the window
// shows the rows the jobs bring and never waits on the engine. Commands name rows by ID.
class TfrmSonacrate : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSonacrate(const db::Settings& settings = db::Settings::fromEnvironment(),
                           QWidget* parent = nullptr);
    ~TfrmSonacrate() override;

    // The user's job runs or waits (a store, a drop's run, a save, the copy for the player, a
    // delete, a rename, the commit), or the open dialog of a store is up: closing is refused.
    bool isBusy() const;
    // Any job runs or waits, the list's own (opening, fetching, a size) included.
    bool isWorking() const { return m_jobs.isRunning(); }

    // Handlers. Each one's errors end it and are shown in the error box.
    void FormActivate();
    bool FormCloseQuery();
    void btn_CancelClick();
    void btn_TestItClick();
    void bbSaveClick();
    // Runs on the worker, as part of the connect.
    void IB_Connection1BeforeConnect(db::Connection& connection);
    // Files and folders dropped on the window: stored one after another in one busy run.
    void storeDropped(const QStringList& paths);
    // Saves the list's marked rows, or its current row, into a folder chosen once: one file
    // each, named by its title, in one busy run.
    void exportChosen();
    // Deletes the list's marked rows, or its current row, after asking.
    void deleteChosen();
    // Gives the current row the title asked for.
    void renameCurrent();
    // Reads the list again from the database; the current row stays on its ID.
    void refreshList();
    // Shows only the titles that contain the filter field's text, at once.
    void applyFilter();
    // Plays a row's stored file; a second play stops the first.
    void play(qint64 id);
    // Plays the rows one after another in the order given, each once the one before ended.
    // Rows that cannot play are skipped and named in one error box when the run is through.
    void playInOrder(const std::vector<qint64>& ids);
    // Stops what plays and ends a run of rows.
    void stopPlaying();
    // Before a job of the user's: stops what plays only while its copy is still being made.
    void stopPlayingWhileCopying();
    // Pauses what plays, or resumes it when paused.
    void togglePause();
    // SIGINT, SIGTERM or SIGHUP arrived: cancels what runs and ends the event loop.
    void endBySignal(int signal);
    // Rolls back and detaches on the worker, waiting at most ms milliseconds (forever when
    // negative); false when the engine did not return in time.
    bool finish(int ms);
    // Backs the database up to a file asked for, read back before it is kept; a busy run that
    // Cancel stops.
    void backupDatabase();
    // Makes a new database from a backup asked for, under a new name asked for, and says how to
    // open it.
    void restoreBackup();

    // Visible controls.
    QLabel* Label1;
    QPushButton* btn_TestIt;
    QPushButton* btn_Cancel;
    QPushButton* bbSave;
    ui::TitleList* IB_LookupList1;
    QProgressBar* pbProgress;
    // Narrows the list to the titles containing its text, shortly after the last key.
    QLineEdit* edFilter;
    // How many titles the filter lets through, once counted.
    QLabel* lblMatches;
    // Shown only while something plays or is paused: its title, pause/resume, its position
    // (arrow keys 5 s, Page Up/Down 30 s) and "elapsed / length".
    QWidget* transport;
    QLabel* lblPlaying;
    QPushButton* btnPause;
    QSlider* slPosition;
    QLabel* lblTime;

    // The window's commands; the buttons and the list's context menu trigger them.
    QAction* actStore;
    QAction* actSave;
    QAction* actExport;
    QAction* actDelete;
    QAction* actRename;
    QAction* actPlay;  // its data, when set, is the ID to play; else the current row's
    QAction* actStop;  // also the media Stop key
    QAction* actPause; // "Pause", or "Resume" while paused
    // The media keys Play (resumes, or plays as "Play" does when nothing plays), Pause and
    // Play/Pause.
    QAction* actMediaPlay;
    QAction* actMediaPause;
    QAction* actMediaToggle;
    QAction* actRefresh;
    QAction* actFind; // focuses the filter field
    QAction* actClose;
    QAction* actBackup;
    QAction* actRestore;

    // The user's session on the database: its connection, transactions, queries and extra
    // attachments, used on the job controller's worker only. The components keep their names
    // as references to its parts.
    db::Session m_session;
    db::Connection& IB_Connection1 = m_session.connection();
    db::Transaction& IB_Transaction = m_session.transaction();
    db::Script& IB_Script1 = m_session.script();
    db::Query& qmp3 = m_session.query();
    ui::TitleModel dsMP3;

    // What the dialogs answer: a chosen path, or empty for cancel. Tests replace these.
    std::function<QString()> chooseFileToStore;
    std::function<QString(const QString& suggested)> chooseFileToSave;
    std::function<QString()> chooseExportFolder;
    // Asked before an export when files of its names are in the folder already, with their
    // count: Yes replaces them, No skips them, anything else exports nothing.
    std::function<QMessageBox::StandardButton(int existing)> askReplace;
    // Asked when the window closes other than through "Close" with changes not yet kept.
    std::function<QMessageBox::StandardButton()> askKeepFiles;
    // Asked before rows are deleted, with their count.
    std::function<QMessageBox::StandardButton(int count)> askDelete;
    // Asked for a row's new title, with its current one; nothing for cancel.
    std::function<std::optional<QString>(const QString& current)> askTitle;
    // Asked when the connection to the server was lost with stores not kept, or not known to
    // be: whether to store those files again from disk, with the answer Enter gives.
    std::function<QMessageBox::StandardButton(const QStringList& paths,
                                              QMessageBox::StandardButton preset)>
        askStoreAgain;

    // A backup's file to write; the backup file to restore; the new database's name (a local
    // path, or a path on the server) with a suggestion. Empty for cancel.
    std::function<QString()> chooseBackupFile;
    std::function<QString()> chooseBackupToRestore;
    std::function<QString(const QString& suggested)> chooseNewDatabase;
    // Told once a restore made its new database: how to open it.
    std::function<void(const QString& text)> tellRestored;

    // The player, made on first use.
    ui::Player* player() { return m_queue.player(); }
    // What the close question asks, naming the changes not yet kept.
    QString keepQuestion() const;
    ui::JobController& jobs() { return m_jobs; }
    // The program's exit status once the window closed: not 0 when it closed with something
    // the user was told did not end as it should.
    int closingStatus() const { return m_closingStatus; }

    // Stores and saves show progress once they run longer than this.
    int progressDelayMs = 300;
    // An open that takes longer than this says what it waits for.
    int slowOpenMs = 10000;
    // How long the filter field waits after a key before the list follows.
    int filterDelayMs = 150;
    // Whether the player is made as soon as the window shows, or only on the first play.
    bool preloadPlayer = true;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Runs an open or save dialog (a QFileDialog::AcceptMode); the chosen path, or empty.
    QString runDialog(int mode, const QString& suggested);
    // Enables the commands and sets the close button's caption from the busy state.
    void updateActions();
    // Whether the window acts on a job's end at all: after a signal the program ends without a
    // word, and what the job did rolls back.
    bool endArrived();
    // The jobs' ends, one handler each, named by the command that starts the job. An end that
    // says the attachment went does no more than the list needs: connectionLost() follows.
    void openEnded(const ui::OpenResult& result);
    void refreshEnded(const ui::RefreshResult& result);
    void filterEnded(const ui::FilterResult& result);
    void countEnded(const ui::CountResult& result);
    void settleEnded(const ui::SettleResult& result);
    void reckonEnded(const ui::ReckonResult& result);
    void storeEnded(const ui::StoreResult& result);
    void dropEnded(const ui::DropResult& result);
    void saveEnded(const ui::SaveResult& result);
    void exportEnded(const ui::ExportResult& result);
    void deleteEnded(const ui::DeleteResult& result);
    void renameEnded(const ui::RenameResult& result);
    void commitEnded(const ui::CommitResult& result);
    void rollbackEnded(const ui::RollbackResult& result);
    void backupEnded(const ui::BackupResult& result);
    void restoreEnded(const ui::RestoreResult& result);
    // The jobs the window starts from more than one place.
    void startOpen();
    void startRefresh();
    // What an open, a refresh or a filter brought, once the list has it; open when it was the
    // open.
    void listArrived(const ui::ListResult& result, const ui::OpenResult* open);
    void showProgress(qint64 done, qint64 total, int file, const QStringList& files);
    // Starts the commit; the window closes once it succeeded.
    void commitAndClose();
    void openTookLong();
    void placeList();
    // The attachment was gone: says what was lost, offers to store it again, reconnects; after
    // a commit that was sent, first asks what the server kept.
    void connectionLost(const ui::LostWork& work);
    // What a lost attachment took: the changes since the last commit, and the files of the
    // store under way.
    struct LostChanges {
        QStringList again;   // files to offer to store again
        QStringList details; // one line each
        int stores = 0, deletes = 0, renames = 0;
    };
    LostChanges takeChanges(const ui::LostWork& work);
    // Says what became of them, and offers the files again unless they were kept; asked: the
    // server was asked, on a connection made afresh for it.
    void reportLost(const LostChanges& lost, db::CommitState state, bool asked);
    void pressEnter();
    // Shows what the player tells, once it is made.
    void showPlayer(ui::Player* player);
    // Shows or hides the transport row and sets what it shows from the player.
    void updateTransport();
    void showTime(qint64 position);

    bool m_settingSlider = false;    // the slider follows the player, no seek
    int m_stored = 0, m_deleted = 0; // since the last commit
    QStringList m_storedPaths;       // the files stored since the last commit
    QStringList m_deletedTitles;     // the rows deleted since the last commit
    int m_renamed = 0;               // the renames since the last commit
    QStringList m_renamedTitles;     // each as "old (renamed to new)"
    // Whether anything is changed since the last commit.
    bool hasChanges() const { return m_stored + m_deleted + m_renamed > 0; }
    // Forgets the changes' counts and names: committed, rolled back or lost.
    void forgetChanges();
    QTimer m_slowOpen;
    // How the window names the database, and whether it is local: read from the settings once,
    // never from the connection while a job may be using it.
    QString m_databaseLabel;
    bool m_databaseIsLocal = true;
    // The server as BLOBINSERTS_DATABASE names it ("host/port"), and the folder of the database
    // there; empty when local.
    QString m_databaseServer, m_databaseServerFolder;
    QTimer m_filterDelay;
    QString m_filter;              // the filter the list shows, as last sent
    QString m_lastFolder;          // where the last dialog chose its file
    QElapsedTimer m_cancelledAt;   // when the last store or save was cancelled
    bool m_choosing = false;       // the open dialog of a store is up
    bool m_preloadPending = false; // the player is made once the list has opened
    bool m_closingByButton = false;
    bool m_centred = false;
    bool m_skipActivate = false;
    std::optional<LostChanges> m_lostAtCommit; // waiting for the server to say what it kept
    int m_closingStatus = 0;
    // The last open found the database held by another program: nothing can be done with it
    // until an open succeeds.
    bool m_heldElsewhere = false;
    // Destroyed before the components, waiting for a running job while they still exist.
    ui::JobController m_jobs{m_session};
    // What plays, from copies the jobs make: made after them, since it listens to them.
    ui::PlayQueue m_queue{dsMP3, m_jobs};
};
