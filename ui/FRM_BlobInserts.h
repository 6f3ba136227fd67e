#pragma once

#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"
#include "db/Settings.h"
#include "db/Transaction.h"
#include "ui/TitleList.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// The program's one window: three buttons, the title list and the database components.
class TfrmSonacrate : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSonacrate(const db::Settings& settings = db::Settings::fromEnvironment(),
                           QWidget* parent = nullptr);
    ~TfrmSonacrate() override;

    bool isBusy() const { return m_busy; }

    // Handlers. Each one's errors end it and are shown in the error box.
    void FormActivate();
    bool FormCloseQuery();
    void btn_CancelClick();
    void btn_TestItClick();
    void bbSaveClick();
    void IB_Connection1BeforeConnect(db::Connection& connection);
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
    // Asked when the window closes other than through "Close" with files not yet kept.
    std::function<QMessageBox::StandardButton()> askKeepFiles;

    // Stores and saves show progress once they run longer than this.
    int progressDelayMs = 300;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Runs an open or save dialog (a QFileDialog::AcceptMode); the chosen path, or empty.
    QString runDialog(int mode, const QString& suggested);
    void enterBusy();
    void leaveBusy();
    // Returns false when the user cancelled during the store.
    bool storeFile(const QString& path);
    // Returns false when the user cancelled during the save.
    bool saveFile(const QString& path);
    void showProgress(qint64 done, qint64 total);
    void pressEnter();

    bool m_busy = false;         // a store or save runs
    QString m_lastFolder;        // where the last dialog chose its file
    QElapsedTimer m_cancelledAt; // when the last store was cancelled
    bool m_cancelRequested = false;
    bool m_closingByButton = false;
    bool m_centred = false;
    bool m_skipActivate = false;
};
