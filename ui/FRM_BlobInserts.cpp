#include "ui/FRM_BlobInserts.h"

#include "ui/Feedback.h"
#include "ui/Glyphs.h"
#include "ui/Player.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QStyle>

namespace {

namespace row = db::storedfile;

constexpr int kProgressIntervalMs = 30; // how often a running job's progress is shown

QPushButton* makeButton(QWidget* parent, const QString& text, const QIcon& icon, QRect geometry) {
    auto* button = new QPushButton(icon, text, parent);
    button->setGeometry(geometry);
    return button;
}

// A title read from the database is a name, never a path: keep its last component only.
QString suggestedName(const QString& title) {
    const QString name = title.section(QLatin1Char('/'), -1);
    return name == QLatin1String(".") || name == QLatin1String("..") ? QString() : name;
}

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

TfrmSonacrate::TfrmSonacrate(const db::Settings& settings, QWidget* parent)
    : QWidget(parent), IB_Transaction(IB_Connection1), IB_Script1(IB_Connection1, IB_Transaction),
      qmp3(IB_Transaction), dsMP3(qmp3, QLatin1String(row::title), QLatin1String(row::file)) {
    setObjectName(QStringLiteral("frmSonacrate"));
    setWindowTitle(QStringLiteral("frmSonacrate"));
    // 705 x 407 outside; the frame is the window manager's, so this is the inside.
    resize(697, 373);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    Label1 = new QLabel(QStringLiteral("my MP3's"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(356, 66, 230, 59);
    QFont big(QStringLiteral("Verdana"));
    big.setPixelSize(48);
    Label1->setFont(big);
    // A style sheet, since platform themes may replace a palette colour.
    Label1->setStyleSheet(QStringLiteral("color: #ff00ff;"));

    btn_TestIt = makeButton(this, QStringLiteral("&Load it from disk"),
                            style()->standardIcon(QStyle::SP_DialogOkButton), {16, 56, 121, 33});
    btn_TestIt->setObjectName(QStringLiteral("btn_TestIt"));
    btn_TestIt->setDefault(true);
    btn_Cancel = makeButton(this, QStringLiteral("Close"),
                            style()->standardIcon(QStyle::SP_DialogCancelButton), {619, 0, 62, 33});
    btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
    bbSave =
        makeButton(this, QStringLiteral("&Save it to disk"), ui::saveGlyph(), {150, 56, 115, 33});
    bbSave->setObjectName(QStringLiteral("bbSave"));

    IB_LookupList1 = new ui::TitleList(this);
    IB_LookupList1->setObjectName(QStringLiteral("IB_LookupList1"));
    IB_LookupList1->setGeometry(8, 162, 805, 215);
    IB_LookupList1->setModel(&dsMP3);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(16, 100, 249, 17);
    pbProgress->setRange(0, 1000);
    pbProgress->hide();

    setTabOrder(btn_TestIt, btn_Cancel);
    setTabOrder(btn_Cancel, bbSave);
    setTabOrder(bbSave, IB_LookupList1);
    btn_TestIt->setFocus();

    chooseFileToStore = [this] { return runDialog(QFileDialog::AcceptOpen, {}); };
    chooseFileToSave = [this](const QString& suggested) {
        return runDialog(QFileDialog::AcceptSave, suggested);
    };
    askKeepFiles = [this] {
        const QString text =
            m_deleted == 0
                ? tr("Keep the files stored since the program started?")
                : tr("Keep the changes made since the program started (%1 stored, %2 deleted)?")
                      .arg(m_stored)
                      .arg(m_deleted);
        return QMessageBox::question(this, QCoreApplication::applicationName(), text,
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                     QMessageBox::Yes);
    };
    askDelete = [this](int count) {
        const QString text =
            count == 1 ? tr("Delete 1 stored file?") : tr("Delete %1 stored files?").arg(count);
        return QMessageBox::question(this, QCoreApplication::applicationName(), text,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    };

    setAcceptDrops(true);
    connect(IB_LookupList1, &ui::TitleList::deleteRequested, this,
            [this] { ui::guarded([this] { deleteChosen(); }); });
    connect(IB_LookupList1, &ui::TitleList::playRequested, this,
            [this](int r) { ui::guarded([this, r] { playRow(r); }); });
    connect(IB_LookupList1, &ui::TitleList::stopRequested, this, &TfrmSonacrate::stopPlaying);

    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &TfrmSonacrate::showProgress);

    IB_Connection1.setParams(settings.connectionParams());
    IB_Connection1.beforeConnect = [this](db::Connection& c) { IB_Connection1BeforeConnect(c); };
    IB_Script1.setText(db::Script::creationScript());
    qmp3.setSql(QLatin1String(row::selectSql));

    connect(btn_TestIt, &QPushButton::clicked, this,
            [this] { ui::guarded([this] { btn_TestItClick(); }); });
    connect(btn_Cancel, &QPushButton::clicked, this,
            [this] { ui::guarded([this] { btn_CancelClick(); }); });
    connect(bbSave, &QPushButton::clicked, this,
            [this] { ui::guarded([this] { bbSaveClick(); }); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, btn_Cancel, &QPushButton::click);
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, this, &TfrmSonacrate::pressEnter);
    }
}

// Each dialog is made when it is shown and gone when it closes: a dialog kept and shown again
// can leave its completion popup on screen, and its name field holds the previous choice.
QString TfrmSonacrate::runDialog(int mode, const QString& suggested) {
    QFileDialog dialog(this);
    const bool open = mode == QFileDialog::AcceptOpen;
    dialog.setObjectName(open ? QStringLiteral("odMP3") : QStringLiteral("sdMP3"));
    dialog.setAcceptMode(QFileDialog::AcceptMode(mode));
    dialog.setFileMode(QFileDialog::AnyFile);
    if (open) {
        // Shown as "*.*", "*.mp3", "*.wav"; the first lists every file, dots or not.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilters({QStringLiteral("*.* (*)"), QStringLiteral("*.mp3 (*.mp3)"),
                               QStringLiteral("*.wav (*.wav)")});
        dialog.setDefaultSuffix(QStringLiteral("wav"));
    } else {
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    if (!m_lastFolder.isEmpty()) dialog.setDirectory(m_lastFolder);
    dialog.selectFile(suggested);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    const QString chosen = dialog.selectedFiles().constFirst();
    m_lastFolder = QFileInfo(chosen).absolutePath();
    return chosen;
}

TfrmSonacrate::~TfrmSonacrate() {
    IB_LookupList1->setModel(nullptr);
    // A copy for the player that was still being written belongs to nobody once the job ends.
    m_worker.requestStop();
    m_worker.wait();
    if (!m_playCopy.isEmpty()) QFile::remove(m_playCopy);
}

// Enter clicks the focused button, or the default button when no button has the focus.
void TfrmSonacrate::pressEnter() {
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (!button) button = btn_TestIt;
    if (button->isEnabled()) button->click();
}

bool TfrmSonacrate::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        if (m_skipActivate) {
            m_skipActivate = false;
        } else {
            bool opened = false;
            ui::guarded([&] {
                FormActivate();
                opened = true;
            });
            // Closing the error box activates the window again; that activation must not
            // fail again at once. The one after it retries.
            m_skipActivate = !opened;
        }
    }
    return QWidget::event(event);
}

void TfrmSonacrate::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_centred) return;
    m_centred = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Loading the media back end takes a few hundred milliseconds: paid once the window is up,
    // not on the first double-click.
    if (preloadPlayer) QTimer::singleShot(0, this, [this] { player(); });
}

void TfrmSonacrate::FormActivate() {
    if (qmp3.isOpen() || isBusy()) return;
    WaitCursor wait;
    qmp3.open();
}

void TfrmSonacrate::IB_Connection1BeforeConnect(db::Connection& connection) {
    if (!connection.isLocal()) return;
    if (QFileInfo::exists(connection.databaseName())) return;
    WaitCursor wait;
    IB_Script1.createDatabase();
}

void TfrmSonacrate::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery()) {
        stopPlaying();
        event->accept();
    } else {
        event->ignore();
    }
}

namespace {
// The local files and folders a drag carries; empty when it carries anything else.
QStringList droppedPaths(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) return {};
        paths << url.toLocalFile();
    }
    return paths;
}
} // namespace

void TfrmSonacrate::dragEnterEvent(QDragEnterEvent* event) {
    // Refused while busy, so the drag shows that it cannot drop.
    if (!isBusy() && !droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dragMoveEvent(QDragMoveEvent* event) {
    if (!isBusy() && !droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dropEvent(QDropEvent* event) {
    const QStringList paths = droppedPaths(event->mimeData());
    if (isBusy() || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    ui::guarded([&] { storeDropped(paths); });
}

void TfrmSonacrate::storeDropped(const QStringList& paths) {
    if (isBusy()) return;
    stopPlaying();
    qmp3.open();
    m_failures.clear();
    m_runFiles = db::filesToStore(paths, m_failures);
    if (m_runFiles.isEmpty()) return;
    enterBusy(Busy::Dropping);
    auto leave = qScopeGuard([this] { leaveBusy(); });
    runJob(Busy::Dropping, [this](std::stop_token stop) {
        return db::storeFiles(qmp3, m_runFiles, stop, &m_progress, m_failures);
    });
    leave.dismiss();
}

void TfrmSonacrate::deleteChosen() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const std::vector<int> rows = IB_LookupList1->chosenRows();
    if (rows.empty() || askDelete(int(rows.size())) != QMessageBox::Yes) return;
    stopPlaying();
    // The current row stays on the row it was on, or on the one that takes a deleted row's place.
    const int current = qmp3.currentRow();
    const int before =
        int(std::count_if(rows.begin(), rows.end(), [&](int r) { return r < current; }));
    qmp3.deleteRows(rows, qmp3.columnIndex(QLatin1String(row::id)));
    m_deleted += int(rows.size());
    qmp3.setCurrentRow(current - before);
    qmp3.refresh();
}

void TfrmSonacrate::playRow(int row) {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const int titleColumn = qmp3.columnIndex(QLatin1String(row::title));
    const QString title = titleColumn >= 0 ? qmp3.value(row, titleColumn).toString() : QString();
    const auto id = qmp3.blobId(row, qmp3.columnIndex(QLatin1String(row::file)));
    stopPlaying();
    if (!id) throw db::Error(tr("%1 is empty: there is nothing to play").arg(title));
    try {
        m_playCopy = ui::Player::createTemporaryFile();
    } catch (const std::runtime_error& e) {
        throw db::Error(QString::fromUtf8(e.what()));
    }
    m_playRow = row;
    m_busy = Busy::Preparing;
    runJob(Busy::Preparing, [this, id](std::stop_token stop) {
        return db::saveBlob(IB_Transaction, id, m_playCopy, stop, nullptr, db::Durability::Scratch);
    });
}

ui::Player* TfrmSonacrate::player() {
    // Made on first use: a window that never plays loads no media back end and asks no sound
    // server for anything.
    if (!m_player) {
        m_player = new ui::Player(this);
        connect(m_player, &ui::Player::playingRowChanged, IB_LookupList1,
                &ui::TitleList::showPlaying);
        connect(m_player, &ui::Player::failed, this,
                [](const QString& message) { ui::showErrorBox(message); });
    }
    return m_player;
}

void TfrmSonacrate::stopPlaying() {
    if (m_player) m_player->stop();
}

bool TfrmSonacrate::FormCloseQuery() {
    // A job holds the transaction: the window manager's close must wait for it.
    if (isBusy()) {
        ui::beep();
        return false;
    }
    // After a signal nobody is there to answer; the transaction rolls back as the window goes.
    if (m_closingByButton || !IB_Transaction.hasChanges() || ui::caughtSignal()) return true;
    // Files stored since the last commit are not thrown away without asking.
    const QMessageBox::StandardButton answer = askKeepFiles();
    if (ui::caughtSignal()) return true;
    switch (answer) {
    case QMessageBox::Yes:
        // The window closes once the commit has succeeded.
        ui::guarded([this] { commitAndClose(); });
        return false;
    case QMessageBox::No:
        ui::guarded([this] { IB_Transaction.rollback(); });
        m_stored = m_deleted = 0;
        return true;
    default:
        return false;
    }
}

void TfrmSonacrate::endBySignal(int) {
    // Whatever runs is cancelled and nothing is committed; the worker is waited for and the
    // window's components roll back and detach as the program ends.
    m_worker.requestStop();
    QCoreApplication::exit(ui::exitStatus(0));
}

void TfrmSonacrate::btn_CancelClick() {
    if (isBusy() && m_busy != Busy::Committing) {
        // During a store or save the button reads "Cancel" and stops it.
        m_worker.requestStop();
        return;
    }
    if (isBusy()) return;
    // The second click of a double click on "Cancel" must not commit and quit.
    if (m_cancelledAt.isValid() && m_cancelledAt.elapsed() < QApplication::doubleClickInterval())
        return;
    commitAndClose();
}

void TfrmSonacrate::commitAndClose() {
    // The list lets go of its cursor here, so that the commit on the worker touches no view.
    qmp3.close();
    m_busy = Busy::Committing;
    btn_TestIt->setEnabled(false);
    bbSave->setEnabled(false);
    btn_Cancel->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_busyClock.start();
    m_worker.start([this](std::stop_token) { IB_Transaction.commit(); }, this,
                   [this](std::exception_ptr failure) {
                       QApplication::restoreOverrideCursor();
                       m_busy = Busy::Idle;
                       btn_TestIt->setEnabled(true);
                       bbSave->setEnabled(true);
                       btn_Cancel->setEnabled(true);
                       // A failed commit leaves the window open; its next activation opens the list
                       // again.
                       if (failure) {
                           ui::guarded([&] { std::rethrow_exception(failure); });
                           return;
                       }
                       m_closingByButton = true;
                       close();
                       m_closingByButton = false;
                   });
}

void TfrmSonacrate::enterBusy(Busy kind) {
    m_busy = kind;
    btn_Cancel->setFocus();
    btn_Cancel->setText(QStringLiteral("Cancel"));
    btn_TestIt->setEnabled(false);
}

void TfrmSonacrate::leaveBusy() {
    m_busy = Busy::Idle;
    m_progressTimer.stop();
    pbProgress->resetFormat();
    btn_TestIt->setEnabled(true);
    btn_Cancel->setText(QStringLiteral("Close"));
    pbProgress->hide();
}

void TfrmSonacrate::showProgress() {
    if (m_busyClock.elapsed() < progressDelayMs) return;
    const qint64 total = m_progress.total.load(std::memory_order_relaxed);
    const qint64 done = m_progress.done.load(std::memory_order_relaxed);
    if (m_busy == Busy::Dropping) {
        const int file = m_progress.file.load(std::memory_order_relaxed);
        if (file >= 0 && file < m_runFiles.size()) {
            // "%" in a name would be taken for a placeholder.
            QString name = QFileInfo(m_runFiles[file]).fileName();
            pbProgress->setFormat(name.replace(QLatin1Char('%'), QLatin1String("%%")) +
                                  QLatin1String("  %p%"));
        }
    }
    // Until the job knows its size (or for an empty file) there is nothing to show yet.
    pbProgress->setValue(total > 0 ? int(done * 1000 / total) : 0);
    pbProgress->show();
}

void TfrmSonacrate::runJob(Busy kind, std::function<db::Outcome(std::stop_token)> job) {
    m_progress.done = 0;
    m_progress.total = 0;
    m_busyClock.start();
    // A copy to play is the player's start, not a transfer of the user's: no progress bar.
    if (kind != Busy::Preparing) {
        m_progressTimer.start();
        if (progressDelayMs <= 0) showProgress();
    }
    m_worker.start([this, job = std::move(job)](std::stop_token stop) { m_outcome = job(stop); },
                   this, [this, kind](std::exception_ptr failure) { jobEnded(kind, failure); });
}

void TfrmSonacrate::jobEnded(Busy kind, std::exception_ptr failure) {
    if (kind == Busy::Preparing)
        m_busy = Busy::Idle;
    else
        leaveBusy();
    // A copy for the player that did not get finished goes; a finished one is the player's.
    if (kind == Busy::Preparing && (failure || m_outcome == db::Outcome::Cancelled))
        QFile::remove(std::exchange(m_playCopy, {}));
    // After a signal the program ends without a word; what the job did rolls back.
    if (ui::caughtSignal()) return;
    if (failure) {
        ui::guarded([&] { std::rethrow_exception(failure); });
        return;
    }
    if (m_outcome == db::Outcome::Cancelled) {
        if (kind == Busy::Dropping) ui::guarded([this] { qmp3.refresh(); });
        m_cancelledAt.start();
        return;
    }
    switch (kind) {
    case Busy::Storing:
        ++m_stored;
        ui::guarded([this] { qmp3.refresh(); });
        break;
    case Busy::Dropping: {
        m_stored += int(m_runFiles.size() - m_failures.size());
        ui::guarded([this] { qmp3.refresh(); });
        if (m_failures.empty()) break;
        QStringList lines{
            tr("%1 of %2 files were not stored:").arg(m_failures.size()).arg(m_runFiles.size())};
        for (const db::StoreFailure& f : m_failures)
            lines << ui::errorBoxText(ui::errorMessage(f.error));
        m_failures.clear();
        ui::showErrorBox(lines.join(QLatin1Char('\n')));
        break;
    }
    case Busy::Preparing:
        player()->play(std::exchange(m_playCopy, {}), m_playRow);
        break;
    default:
        break;
    }
}

void TfrmSonacrate::btn_TestItClick() {
    if (isBusy()) return;
    stopPlaying();
    enterBusy(Busy::Storing);
    auto leave = qScopeGuard([this] { leaveBusy(); });
    const QString path = chooseFileToStore();
    if (path.isEmpty()) return;
    // Opened here: the job adds a row, and the rows the list shows are this thread's.
    qmp3.open();
    runJob(Busy::Storing, [this, path](std::stop_token stop) {
        return db::storeFile(qmp3, path, stop, &m_progress);
    });
    leave.dismiss();
}

void TfrmSonacrate::bbSaveClick() {
    // A save started during another job would wait on it.
    if (isBusy()) return;
    const int titleColumn = qmp3.columnIndex(QLatin1String(row::title));
    const QString title = titleColumn >= 0 ? qmp3.currentValue(titleColumn).toString() : QString();
    const QString path = chooseFileToSave(suggestedName(title));
    if (path.isEmpty()) return;
    stopPlaying();
    const int fileColumn = qmp3.columnIndex(QLatin1String(row::file));
    const std::optional<db::BlobId> id =
        fileColumn >= 0 ? qmp3.blobId(qmp3.currentRow(), fileColumn) : std::nullopt;
    enterBusy(Busy::Saving);
    auto leave = qScopeGuard([this] { leaveBusy(); });
    runJob(Busy::Saving, [this, id, path](std::stop_token stop) {
        return db::saveBlob(IB_Transaction, id, path, stop, &m_progress);
    });
    leave.dismiss();
}
