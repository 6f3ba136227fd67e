#pragma once

#include "db/Session.h"
#include "db/Settings.h"
#include "ui/CloseFlow.h"
#include "ui/Dialogs.h"
#include "ui/JobController.h"
#include "ui/LostConnection.h"
#include "ui/MediaWarmup.h"
#include "ui/Opening.h"
#include "ui/PlayQueue.h"
#include "ui/TitleList.h"
#include "ui/jobs/BackupJobs.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/InfoJobs.h"
#include "ui/jobs/ListJobs.h"
#include "ui/jobs/TransferJobs.h"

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
class Band;
class DragOut;
class Player;
class StatusLine;
} // namespace ui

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
    // Files named on the command line or handed over by another start: stored in one run as a
    // drop stores them, once the list is open and nothing of the user's runs (after the job
    // under way, or the dialog that is up).
    void storeWhenOpen(const QStringList& paths);
    // Files handed over by another start of the program: the window comes to the front first.
    void takeHandedFiles(const QStringList& paths);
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
    // Shows the list in these columns and this order, and keeps them for the next start.
    void applyView(const db::ListView& view);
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
    // Reads the marked rows (all rows: none marked) whole and compares them with their
    // checksums; one box at the end says what it found.
    void verifyChosen();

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
    // Under the list: what was just done, and how many titles it shows with their size and
    // playing time.
    ui::StatusLine* statusLine;
    // Shown only while something plays or is paused: its title ("2 of 5: " in a run), previous,
    // pause/resume, stop, next, its position (a click goes there, arrow keys 5 s, Page Down 30 s
    // on, Page Up 30 s back) and "elapsed / length".
    QWidget* transport;
    QLabel* lblPlaying;
    QPushButton* btnPrevious; // within a run of marked rows
    QPushButton* btnPause;
    QPushButton* btnStop;
    QPushButton* btnNext;
    QSlider* slPosition;
    QLabel* lblTime;

    // The window's commands; the buttons and the list's context menu trigger them.
    QAction* actStore;
    QAction* actSave;
    QAction* actExport;
    QAction* actDelete;
    QAction* actRename;
    QAction* actPlay;      // its data, when set, is the ID to play; else the current row's
    QAction* actStop;      // also the media Stop key
    QAction* actPause;     // "Pause", or "Resume" while paused
    QAction* actPlayPause; // Space in the list: plays the current row, or pauses and resumes
    QAction* actNext;      // within a run of marked rows
    QAction* actPrevious;
    // The media keys Play (resumes, or plays as "Play" does when nothing plays), Pause and
    // Play/Pause.
    QAction* actMediaPlay;
    QAction* actMediaPause;
    QAction* actMediaToggle;
    QAction* actRefresh;
    QAction* actFind; // focuses the filter field
    QAction* actClose;
    QAction* actBackup;
    QAction* actVerify;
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
    // A backup's file to write; the backup file to restore; the new database's name (a local
    // path, or a path on the server) with a suggestion. Empty for cancel.
    std::function<QString()> chooseBackupFile;
    std::function<QString()> chooseBackupToRestore;
    std::function<QString(const QString& suggested)> chooseNewDatabase;
    // Told once a restore made its new database: how to open it.
    std::function<void(const QString& text)> tellRestored;
    // The box at a verify's end.
    std::function<void(const QString& message, const QString& details)> tellVerified;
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

    // The player, made on first use.
    ui::Player* player() { return m_queue.player(); }
    // The media back end is being loaded for the preloaded player, which is made after it.
    bool isPreloading() const { return m_warmup.isRunning(); }
    // What the close question asks, naming the changes not yet kept.
    QString keepQuestion() const;
    ui::JobController& jobs() { return m_jobs; }
    // The program's exit status once the window closed: not 0 when it closed with something
    // the user was told did not end as it should.
    int closingStatus() const { return m_close.closingStatus(); }

    // Stores and saves show progress once they run longer than this.
    int progressDelayMs = 300;
    // An open that takes longer than this says what it waits for.
    int slowOpenMs = 10000;
    // How long the filter field waits after a key before the list follows.
    int filterDelayMs = 150;
    // Whether the player is made as soon as the window shows, or only on the first play.
    bool preloadPlayer = true;
    // Whether the window reads, when idle, the stored files whose info is missing.
    bool backfillInfo = true;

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
    // Enables the commands and sets the close button's caption from the busy state.
    void updateActions();
    // Whether the window acts on a job's end at all: after a signal the program ends without a
    // word, and what the job did rolls back.
    bool endArrived();
    // The jobs' ends, one handler each, named by the command that starts the job. An end that
    // says the attachment went does no more than the list needs: ui::LostConnection follows.
    void refreshEnded(const ui::RefreshResult& result);
    void filterEnded(const ui::FilterResult& result);
    void countEnded(const ui::CountResult& result);
    void storeEnded(const ui::StoreResult& result);
    void dropEnded(const ui::DropResult& result);
    void saveEnded(const ui::SaveResult& result);
    void exportEnded(const ui::ExportResult& result);
    void deleteEnded(const ui::DeleteResult& result);
    void renameEnded(const ui::RenameResult& result);
    void backupEnded(const ui::BackupResult& result);
    void restoreEnded(const ui::RestoreResult& result);
    void verifyEnded(const ui::VerifyResult& result);
    // When no job runs: reads a few of the rows whose info is missing, again until none is.
    void backfillWhenIdle();
    bool m_backfillDone = false;
    void startRefresh();
    // What an open, a refresh or a filter brought, once the list has it.
    void listArrived(const ui::ListResult& result);
    void showProgress(qint64 done, qint64 total, int file, const QStringList& files);
    void placeList();
    void pressEnter();
    // Shows what the player tells, once it is made.
    void showPlayer(ui::Player* player);
    // The title and the buttons on the first line of the transport row, the slider and the time
    // on the second.
    void placeTransport();
    // The match count beside the filter, and its accessible name.
    void showMatches(const QString& text);
    // Starts the run of the files storeWhenOpen keeps, if the window can take it now.
    void storePending();
    // The totals of the list shown, read anew.
    void countList();
    QString m_exportFolder;  // of the export under way
    int m_exportSkipped = 0; // files it leaves as they are
    QTimer m_filterDelay;
    QString m_filter;              // the filter the list shows, as last sent
    bool m_choosing = false;       // the open dialog of a store is up
    bool m_preloadPending = false; // the player is made once the list has opened
    bool m_centred = false;
    // The server as BLOBINSERTS_DATABASE names it ("host/port"), and the folder of the database
    // there; empty when local.
    QString m_databaseServer, m_databaseServerFolder;
    ui::Dialogs m_dialogs{this};
    QStringList m_pending;      // files waiting for storePending
    bool m_pendingRuns = false; // their drop runs
    ui::DragOut* m_dragOut;     // rows dragged out of the list as files
    ui::Band* m_band;           // where the progress bar and the list go
    // Destroyed before the components, waiting for a running job while they still exist.
    ui::JobController m_jobs{m_session};
    // What plays, from copies the jobs make: made after them, since it listens to them.
    ui::PlayQueue m_queue{dsMP3, m_jobs};
    // The changes not yet kept and the window's close over them; the open; a lost connection.
    ui::CloseFlow m_close{*this, m_jobs, dsMP3};
    ui::Opening m_opening{m_jobs, dsMP3};
    ui::LostConnection m_lost{m_jobs, dsMP3, m_close};
    // Loads the media back end for the preload, mostly off this thread.
    ui::MediaWarmup m_warmup;
};
