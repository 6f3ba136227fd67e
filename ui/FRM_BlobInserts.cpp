#include "ui/FRM_BlobInserts.h"

#include "db/FileNames.h"
#include "ui/Feedback.h"
#include "ui/Glyphs.h"
#include "ui/JobController.h"
#include "ui/Player.h"
#include "ui/Signals.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QStyle>
#include <QValidator>
#include <algorithm>
#include <climits>

namespace {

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

// Refuses text whose UTF-8 is longer than a number of bytes.
class Utf8LengthValidator : public QValidator {
public:
    Utf8LengthValidator(int bytes, QObject* parent) : QValidator(parent), m_bytes(bytes) {}
    State validate(QString& input, int&) const override {
        return input.toUtf8().size() <= m_bytes ? Acceptable : Invalid;
    }

private:
    int m_bytes;
};

// "1:23", or "1:02:03" from an hour on.
QString clockText(qint64 ms) {
    const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
    const QChar zero(QLatin1Char('0'));
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, zero)
            .arg(seconds % 60, 2, 10, zero);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
}

// Whether a failed open found the database file held by another program.
bool heldElsewhere(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::Error& e) {
        return e.isDatabaseInUse();
    } catch (...) {
        return false;
    }
}

// How the list names where it reads from: the file, or the file and its server.
QString databaseLabel(const db::Connection& connection) {
    const QString path = connection.param(QStringLiteral("PATH"));
    if (connection.isLocal()) return path;
    return QStringLiteral("%1 on %2").arg(path, connection.param(QStringLiteral("SERVER")));
}

} // namespace

TfrmSonacrate::TfrmSonacrate(const db::Settings& settings, QWidget* parent) : QWidget(parent) {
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
    placeList();
    IB_LookupList1->setModel(&dsMP3);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(16, 100, 249, 17);
    pbProgress->setRange(0, 1000);
    pbProgress->hide();

    edFilter = new QLineEdit(this);
    edFilter->setObjectName(QStringLiteral("edFilter"));
    edFilter->setGeometry(8, 134, 257, 22);
    edFilter->setPlaceholderText(tr("Filter titles"));
    edFilter->setClearButtonEnabled(true);
    // No longer than a title can be: the database searches for the text whole.
    edFilter->setValidator(new Utf8LengthValidator(db::storedfile::titleBytes, edFilter));
    edFilter->installEventFilter(this);
    lblMatches = new QLabel(this);
    lblMatches->setObjectName(QStringLiteral("lblMatches"));
    lblMatches->setGeometry(273, 134, 260, 22);

    // In the band between the buttons and the filter, left of the big label: the progress
    // bar's place, which only stores and saves use, and they stop the playback first.
    transport = new QWidget(this);
    transport->setObjectName(QStringLiteral("transport"));
    transport->setGeometry(16, 98, 332, 30);
    lblPlaying = new QLabel(transport);
    lblPlaying->setObjectName(QStringLiteral("lblPlaying"));
    lblPlaying->setGeometry(0, 4, 98, 22);
    btnPause = new QPushButton(tr("Pause"), transport);
    btnPause->setObjectName(QStringLiteral("btnPause"));
    btnPause->setGeometry(102, 2, 60, 26);
    slPosition = new QSlider(Qt::Horizontal, transport);
    slPosition->setObjectName(QStringLiteral("slPosition"));
    slPosition->setGeometry(166, 4, 92, 22);
    slPosition->setSingleStep(5000);
    slPosition->setPageStep(30000);
    slPosition->setRange(0, 0);
    lblTime = new QLabel(transport);
    lblTime->setObjectName(QStringLiteral("lblTime"));
    lblTime->setGeometry(262, 4, 70, 22);
    lblTime->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    transport->hide();

    // The window's first size is its smallest: every control fits it.
    setMinimumSize(size());

    setTabOrder(btn_TestIt, btn_Cancel);
    setTabOrder(btn_Cancel, bbSave);
    setTabOrder(bbSave, edFilter);
    setTabOrder(edFilter, IB_LookupList1);
    btn_TestIt->setFocus();

    // The commands. Each handler's errors end up in the error box.
    auto command = [this](const QString& text, auto handler) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, [handler] { ui::guarded(handler); });
        return action;
    };
    actStore = command(QStringLiteral("&Load it from disk"), [this] { btn_TestItClick(); });
    actSave = command(QStringLiteral("&Save it to disk"), [this] { bbSaveClick(); });
    actExport = command(tr("Save marked rows to a folder…"), [this] { exportChosen(); });
    actExport->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    actExport->setShortcutContext(Qt::WindowShortcut);
    addAction(actExport);
    actClose = command(QStringLiteral("Close"), [this] { btn_CancelClick(); });
    actDelete = command(tr("Delete"), [this] { deleteChosen(); });
    actRename = command(tr("Rename…"), [this] { renameCurrent(); });
    actRename->setShortcut(QKeySequence(Qt::Key_F2));
    actRename->setShortcutContext(Qt::WindowShortcut);
    addAction(actRename);
    actRefresh = command(tr("Refresh"), [this] { refreshList(); });
    actRefresh->setShortcut(QKeySequence::Refresh);
    actRefresh->setShortcutContext(Qt::WindowShortcut);
    addAction(actRefresh);
    actFind = new QAction(tr("Find"), this);
    actFind->setShortcut(QKeySequence::Find);
    actFind->setShortcutContext(Qt::WindowShortcut);
    connect(actFind, &QAction::triggered, this, [this] {
        edFilter->setFocus(Qt::ShortcutFocusReason);
        edFilter->selectAll();
    });
    addAction(actFind);
    actBackup = command(tr("Back up…"), [this] { backupDatabase(); });
    actRestore = command(tr("Restore…"), [this] { restoreBackup(); });
    m_filterDelay.setSingleShot(true);
    connect(edFilter, &QLineEdit::textChanged, this,
            [this] { m_filterDelay.start(filterDelayMs); });
    connect(&m_filterDelay, &QTimer::timeout, this, &TfrmSonacrate::applyFilter);
    // The context menu names its row through the action's data; else the current row plays.
    // Several marked rows, the menu's row among them, play one after another.
    actPlay = command(tr("Play"), [this] {
        const QVariant chosen = actPlay->data();
        actPlay->setData({});
        const std::vector<qint64> marked = IB_LookupList1->chosenIds();
        if (marked.size() > 1 &&
            (!chosen.isValid() ||
             std::find(marked.begin(), marked.end(), chosen.toLongLong()) != marked.end()))
            playInOrder(marked);
        else if (chosen.isValid())
            play(chosen.toLongLong());
        else if (const auto current = dsMP3.currentId())
            play(*current);
    });
    actStop = command(tr("Stop"), [this] { stopPlaying(); });
    actStop->setShortcut(QKeySequence(Qt::Key_MediaStop));
    actStop->setShortcutContext(Qt::WindowShortcut);
    addAction(actStop);
    actPause = command(tr("Pause"), [this] { togglePause(); });
    connect(btnPause, &QPushButton::clicked, actPause, &QAction::trigger);
    auto mediaKey = [&](Qt::Key key, auto handler) {
        QAction* action = command(QString(), handler);
        action->setShortcut(QKeySequence(key));
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        return action;
    };
    actMediaPlay = mediaKey(Qt::Key_MediaPlay, [this] {
        if (m_queue.isPlaying())
            m_queue.resume();
        else if (actPlay->isEnabled())
            actPlay->trigger();
    });
    actMediaPause = mediaKey(Qt::Key_MediaPause, [this] { m_queue.pause(); });
    actMediaToggle = mediaKey(Qt::Key_MediaTogglePlayPause, [this] {
        if (m_queue.isPlaying())
            togglePause();
        else if (actPlay->isEnabled())
            actPlay->trigger();
    });
    // A drag shows where it goes and seeks once let go; keys and clicks seek at once.
    connect(slPosition, &QSlider::valueChanged, this, [this](int value) {
        if (m_settingSlider) return;
        showTime(value);
        if (!slPosition->isSliderDown()) m_queue.seek(value);
    });
    connect(slPosition, &QSlider::sliderReleased, this,
            [this] { m_queue.seek(slPosition->value()); });
    IB_LookupList1->setMenuActions(actPlay, actPause, actStop, actDelete, actRename, actRefresh);
    IB_LookupList1->addMenuAction(actExport);
    IB_LookupList1->addMenuAction(actBackup);
    IB_LookupList1->addMenuAction(actRestore);
    for (auto [button, action] : {std::pair{btn_TestIt, actStore}, std::pair{bbSave, actSave},
                                  std::pair{btn_Cancel, actClose}}) {
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        connect(action, &QAction::enabledChanged, button, &QWidget::setEnabled);
    }

    chooseFileToStore = [this] { return runDialog(QFileDialog::AcceptOpen, {}); };
    chooseFileToSave = [this](const QString& suggested) {
        return runDialog(QFileDialog::AcceptSave, suggested);
    };
    chooseExportFolder = [this] {
        const QString chosen = QFileDialog::getExistingDirectory(
            this, tr("Save marked rows to a folder"), m_lastFolder);
        if (!chosen.isEmpty()) m_lastFolder = chosen;
        return chosen;
    };
    chooseBackupFile = [this] {
        const QString chosen = QFileDialog::getSaveFileName(
            this, tr("Back up the database"),
            QDir(m_lastFolder).filePath(QStringLiteral("blobinserts.fbk")),
            tr("Firebird backups (*.fbk);;All files (*)"));
        if (!chosen.isEmpty()) m_lastFolder = QFileInfo(chosen).path();
        return chosen;
    };
    chooseBackupToRestore = [this] {
        const QString chosen =
            QFileDialog::getOpenFileName(this, tr("Restore a backup"), m_lastFolder,
                                         tr("Firebird backups (*.fbk);;All files (*)"));
        if (!chosen.isEmpty()) m_lastFolder = QFileInfo(chosen).path();
        return chosen;
    };
    chooseNewDatabase = [this](const QString& suggested) {
        // A server's files are not this computer's to browse: its path is typed.
        if (!m_databaseIsLocal)
            return QInputDialog::getText(this, tr("Restore a backup"),
                                         tr("The new database's path on the server:"),
                                         QLineEdit::Normal, suggested);
        // The dialog's own overwrite question would promise what a restore never does.
        return QFileDialog::getSaveFileName(this, tr("The new database"), suggested,
                                            tr("Firebird databases (*.fdb *.gdb);;All files (*)"),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    };
    tellRestored = [this](const QString& text) {
        QMessageBox::information(this, QCoreApplication::applicationName(), text);
    };
    askReplace = [this](int existing) {
        QMessageBox box(
            QMessageBox::Question, QCoreApplication::applicationName(),
            existing == 1 ? tr("1 file of these names is in the folder already.")
                          : tr("%1 files of these names are in the folder already.").arg(existing),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.button(QMessageBox::Yes)->setText(tr("Replace"));
        box.button(QMessageBox::No)->setText(tr("Skip existing"));
        box.setDefaultButton(QMessageBox::Cancel);
        return QMessageBox::StandardButton(box.exec());
    };
    askKeepFiles = [this] {
        return QMessageBox::question(this, QCoreApplication::applicationName(), keepQuestion(),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                     QMessageBox::Yes);
    };
    askDelete = [this](int count) {
        const QString text =
            count == 1 ? tr("Delete 1 stored file?") : tr("Delete %1 stored files?").arg(count);
        return QMessageBox::question(this, QCoreApplication::applicationName(), text,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    };
    askTitle = [this](const QString& current) -> std::optional<QString> {
        bool ok = false;
        const QString title =
            QInputDialog::getText(this, QCoreApplication::applicationName(), tr("New title:"),
                                  QLineEdit::Normal, current, &ok);
        if (!ok) return std::nullopt;
        return title;
    };

    askStoreAgain = [this](const QStringList& paths, QMessageBox::StandardButton preset) {
        const QString text =
            paths.size() == 1 ? tr("Store %1 again from disk?").arg(QFileInfo(paths[0]).fileName())
                              : tr("Store these %1 files again from disk?").arg(paths.size());
        return QMessageBox::question(this, QCoreApplication::applicationName(), text,
                                     QMessageBox::Yes | QMessageBox::No, preset);
    };

    setAcceptDrops(true);
    connect(IB_LookupList1, &ui::TitleList::deleteRequested, actDelete, &QAction::trigger);
    connect(IB_LookupList1, &ui::TitleList::playRequested, this,
            [this](qint64 id) { ui::guarded([this, id] { play(id); }); });
    connect(IB_LookupList1, &ui::TitleList::stopRequested, this, &TfrmSonacrate::stopPlaying);
    // The queue plays; the window shows what it says.
    m_queue.busy = [this] { return isBusy(); };
    connect(&m_queue, &ui::PlayQueue::playerMade, this, &TfrmSonacrate::showPlayer);
    connect(&m_queue, &ui::PlayQueue::changed, this, [this] {
        updateTransport();
        updateActions();
    });
    connect(
        &m_queue, &ui::PlayQueue::failed, this,
        [](const QString& message, const QString& details) { ui::showErrorBox(message, details); });

    // The list asks; the jobs answer.
    ui::feedList(dsMP3, m_jobs);
    connect(&dsMP3, &ui::TitleModel::errorOccurred, this,
            [](const QString& message) { ui::showErrorBox(message); });
    connect(&m_jobs, &ui::JobController::connectionLost, this, &TfrmSonacrate::connectionLost);
    // A fetch's or a size's end may change what the commands can do.
    connect(&m_jobs, &ui::JobController::ended, this, &TfrmSonacrate::updateActions);
    connect(&m_jobs, &ui::JobController::busyChanged, this, &TfrmSonacrate::updateActions);
    connect(&m_jobs, &ui::JobController::progressChanged, this, &TfrmSonacrate::showProgress);
    m_slowOpen.setSingleShot(true);
    connect(&m_slowOpen, &QTimer::timeout, this, &TfrmSonacrate::openTookLong);

    IB_Connection1.setParams(settings.connectionParams());
    // Kept from here on: the connection is the worker's whenever a job runs.
    m_databaseLabel = databaseLabel(IB_Connection1);
    m_databaseIsLocal = IB_Connection1.isLocal();
    if (!m_databaseIsLocal) {
        m_databaseServer = IB_Connection1.param(QStringLiteral("SERVER"));
        m_databaseServerFolder = QFileInfo(IB_Connection1.param(QStringLiteral("PATH"))).path();
    }
    IB_Connection1.beforeConnect = [this](db::Connection& c) { IB_Connection1BeforeConnect(c); };
    IB_Script1.setText(db::Script::creationScript());

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, btn_Cancel, &QPushButton::click);
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, this, &TfrmSonacrate::pressEnter);
    }
    updateActions();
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
    // First: the player's stop ends a copy still being written, which finish() waits for.
    stopPlaying();
    finish(-1);
}

bool TfrmSonacrate::finish(int ms) {
    return m_jobs.shutdown(ms);
}

bool TfrmSonacrate::isBusy() const {
    return m_choosing || m_jobs.isBusy();
}

void TfrmSonacrate::updateActions() {
    const bool busy = isBusy();
    const ui::Job* job = m_jobs.busyJob();
    const bool cancellable = m_choosing || (job && job->isTransfer());
    const bool committing = job && !job->isStoppable();
    // Refresh stays: on a list that is not open it tries the open again.
    const bool usable = !busy && !m_heldElsewhere;
    actStore->setEnabled(usable);
    actSave->setEnabled(usable);
    actExport->setEnabled(usable && dsMP3.rowCount() > 0);
    actBackup->setEnabled(usable);
    actRestore->setEnabled(usable);
    actDelete->setEnabled(usable && dsMP3.rowCount() > 0);
    actRename->setEnabled(usable && dsMP3.currentRow() >= 0);
    actPlay->setEnabled(usable);
    actRefresh->setEnabled(!busy);
    edFilter->setEnabled(!m_heldElsewhere);
    const bool playing = m_queue.isPlaying();
    actStop->setEnabled(playing || m_queue.runActive());
    actPause->setEnabled(playing);
    actPause->setText(playing && m_queue.isPaused() ? tr("Resume") : tr("Pause"));
    btnPause->setText(actPause->text());
    btnPause->setEnabled(playing);
    // During a store or save "Close" reads "Cancel" and stops it; the commit cannot be stopped.
    actClose->setEnabled(!committing);
    btn_Cancel->setText(cancellable ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    if (!cancellable && !committing) {
        pbProgress->hide();
        pbProgress->resetFormat();
    }
}

// Enter clicks the focused button, or the default button when no button has the focus.
void TfrmSonacrate::pressEnter() {
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (!button) button = btn_TestIt;
    if (button->isEnabled()) button->click();
}

bool TfrmSonacrate::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        if (m_skipActivate)
            m_skipActivate = false;
        else
            ui::guarded([this] { FormActivate(); });
    }
    return QWidget::event(event);
}

bool TfrmSonacrate::eventFilter(QObject* watched, QEvent* event) {
    // Escape in the filter field clears it and gives the list the focus; it never closes.
    if (watched == edFilter &&
        (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool escape = key->key() == Qt::Key_Escape;
        // Enter filters at once and goes to the list; it stores nothing.
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if ((escape || enter) && !(key->modifiers() & ~Qt::KeypadModifier)) {
            if (event->type() == QEvent::KeyPress) {
                if (escape) edFilter->clear();
                applyFilter();
                IB_LookupList1->setFocus(Qt::OtherFocusReason);
            }
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmSonacrate::applyFilter() {
    m_filterDelay.stop();
    const QString text = edFilter->text();
    if (text == m_filter) return;
    m_filter = text;
    lblMatches->clear();
    // Before the list has opened the next open reads it.
    if (!dsMP3.isOpen() && !m_jobs.has<ui::OpenJob>()) return;
    m_jobs.start(std::make_unique<ui::FilterJob>(text, ui::TitleModel::batch), this,
                 std::bind_front(&TfrmSonacrate::filterEnded, this));
}

// The list fills the window below the buttons, 8 px inside its right and bottom edges, so
// that its scroll bar is on screen at any size.
void TfrmSonacrate::placeList() {
    IB_LookupList1->setGeometry(8, 162, width() - 16, height() - 170);
}

void TfrmSonacrate::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeList();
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
    // Loading the media back end holds this thread for tens of milliseconds: paid once the
    // window is up and its list has opened (see listArrived), not on the first double-click.
    m_preloadPending = preloadPlayer;
}

void TfrmSonacrate::FormActivate() {
    if (m_jobs.has<ui::OpenJob>() || isBusy()) return;
    // Open: each activation shows what other desktops committed meanwhile.
    if (dsMP3.isOpen()) {
        if (!isWorking()) refreshList();
        return;
    }
    IB_LookupList1->setStatus(tr("Opening %1…").arg(m_databaseLabel));
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_slowOpen.start(slowOpenMs);
    startOpen();
}

void TfrmSonacrate::startOpen() {
    // With the filter typed before the list was open, or kept from before a lost connection.
    m_jobs.start(std::make_unique<ui::OpenJob>(ui::TitleModel::batch, m_filter), this,
                 std::bind_front(&TfrmSonacrate::openEnded, this));
    // After the first rows, which it does not hold up.
    m_jobs.start(std::make_unique<ui::SettleJob>(), this,
                 std::bind_front(&TfrmSonacrate::settleEnded, this));
}

void TfrmSonacrate::startRefresh() {
    // As many rows as the list holds, the ones it shows first.
    m_jobs.start(std::make_unique<ui::RefreshJob>(std::max(dsMP3.rowCount(), ui::TitleModel::batch),
                                                  IB_LookupList1->firstScreen()),
                 this, std::bind_front(&TfrmSonacrate::refreshEnded, this));
}

void TfrmSonacrate::openTookLong() {
    if (!m_jobs.has<ui::OpenJob>()) return;
    const int seconds = slowOpenMs / 1000;
    const QString& name = m_databaseLabel;
    if (m_databaseIsLocal)
        IB_LookupList1->setStatus(
            tr("Still opening %1 after %2 s. The database engine is waiting, perhaps for another "
               "program using this database that stopped inside it. Close ends this window; "
               "ending the other programs that use %1 frees the database.")
                .arg(name)
                .arg(seconds));
    else
        IB_LookupList1->setStatus(
            tr("Still waiting for the database server after %2 s: %1. Close ends this window.")
                .arg(name)
                .arg(seconds));
}

void TfrmSonacrate::IB_Connection1BeforeConnect(db::Connection&) {
    IB_Script1.createDatabaseIfMissing();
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
    // Refused while busy or with no database to store in, so the drag shows that it cannot
    // drop.
    if (!isBusy() && !m_heldElsewhere && !droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dragMoveEvent(QDragMoveEvent* event) {
    if (!isBusy() && !m_heldElsewhere && !droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dropEvent(QDropEvent* event) {
    const QStringList paths = droppedPaths(event->mimeData());
    if (isBusy() || m_heldElsewhere || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    ui::guarded([&] { storeDropped(paths); });
}

void TfrmSonacrate::storeDropped(const QStringList& paths) {
    if (isBusy() || m_heldElsewhere || paths.isEmpty()) return;
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    // The folders are walked on the worker too: a slow disk never holds the window.
    m_jobs.start(std::make_unique<ui::DropJob>(paths), this,
                 std::bind_front(&TfrmSonacrate::dropEnded, this));
}

void TfrmSonacrate::deleteChosen() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const std::vector<qint64> ids = IB_LookupList1->chosenIds();
    if (ids.empty() || askDelete(int(ids.size())) != QMessageBox::Yes) return;
    // Deleted rows still to come in a run are left out of it; one that plays stops.
    m_queue.leaveOut(ids);
    dsMP3.setFallback(dsMP3.currentAfterRemoving(ids));
    m_jobs.start(std::make_unique<ui::DeleteJob>(ids), this,
                 std::bind_front(&TfrmSonacrate::deleteEnded, this));
    startRefresh();
}

void TfrmSonacrate::renameCurrent() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const std::optional<qint64> id = dsMP3.currentId();
    if (!id) return;
    const QString current = dsMP3.titleOf(*id);
    const std::optional<QString> answer = askTitle(current);
    if (!answer) return;
    const std::optional<QString> title = db::Session::renamedTitle(*answer, current);
    if (!title) return;
    m_jobs.start(std::make_unique<ui::RenameJob>(*id, *title), this,
                 std::bind_front(&TfrmSonacrate::renameEnded, this));
    startRefresh();
}

void TfrmSonacrate::refreshList() {
    if (isBusy()) return;
    if (!dsMP3.isOpen()) {
        FormActivate();
        return;
    }
    startRefresh();
}

void TfrmSonacrate::play(qint64 id) {
    if (isBusy()) {
        ui::beep();
        return;
    }
    m_queue.play(id);
}

void TfrmSonacrate::playInOrder(const std::vector<qint64>& ids) {
    if (isBusy()) {
        ui::beep();
        return;
    }
    m_queue.playInOrder(ids);
}

void TfrmSonacrate::togglePause() {
    m_queue.togglePause();
}

void TfrmSonacrate::stopPlaying() {
    m_queue.stop();
}

void TfrmSonacrate::stopPlayingWhileCopying() {
    // A finished copy is the player's own file: the sound goes on whatever the database does.
    // One still being written would give way to the user's job and break off mid-sound.
    if (m_jobs.has<ui::CopyToPlayJob>()) stopPlaying();
}

void TfrmSonacrate::updateTransport() {
    const bool playing = m_queue.isPlaying();
    // Between two rows of a run the row stays, naming the one on its way.
    transport->setVisible(playing || m_queue.runActive());
    if (transport->isHidden()) return;
    const QString title = m_queue.title();
    lblPlaying->setText(
        lblPlaying->fontMetrics().elidedText(title, Qt::ElideRight, lblPlaying->width()));
    lblPlaying->setToolTip(title);
    const qint64 length = playing ? m_queue.duration() : 0;
    {
        const QScopedValueRollback follow(m_settingSlider, true);
        slPosition->setRange(0, int(std::min<qint64>(length, INT_MAX)));
        if (!slPosition->isSliderDown())
            slPosition->setValue(playing ? int(m_queue.position()) : 0);
    }
    slPosition->setEnabled(length > 0);
    showTime(slPosition->value());
}

void TfrmSonacrate::showTime(qint64 position) {
    const qint64 length = m_queue.duration();
    lblTime->setText(length > 0
                         ? QStringLiteral("%1 / %2").arg(clockText(position), clockText(length))
                         : clockText(position));
}

void TfrmSonacrate::showPlayer(ui::Player* player) {
    connect(player, &ui::Player::playingRowChanged, IB_LookupList1, &ui::TitleList::showPlaying);
    connect(player, &ui::Player::playingRowChanged, this, &TfrmSonacrate::updateActions);
    connect(player, &ui::Player::playingRowChanged, this, &TfrmSonacrate::updateTransport);
    connect(player, &ui::Player::pausedChanged, this, &TfrmSonacrate::updateActions);
    connect(player, &ui::Player::durationChanged, this, &TfrmSonacrate::updateTransport);
    connect(player, &ui::Player::positionChanged, this, [this](qint64 ms) {
        if (slPosition->isSliderDown()) return;
        const QScopedValueRollback follow(m_settingSlider, true);
        slPosition->setValue(int(std::min<qint64>(ms, INT_MAX)));
        showTime(ms);
    });
    // The playing row's sign greys while the playback waits for its copy.
    const auto showLoading = [this, player] {
        dsMP3.setPlayingLoads(player->isPlaying() && player->isLoading());
    };
    connect(player, &ui::Player::loadingChanged, this, showLoading);
    connect(player, &ui::Player::playingRowChanged, this, showLoading);
}

QString TfrmSonacrate::keepQuestion() const {
    if (m_deleted + m_renamed == 0) return tr("Keep the files stored since the program started?");
    return tr("Keep the changes made since the program started (%1 stored, %2 deleted, %3 "
              "renamed)?")
        .arg(m_stored)
        .arg(m_deleted)
        .arg(m_renamed);
}

void TfrmSonacrate::forgetChanges() {
    m_stored = m_deleted = m_renamed = 0;
    m_storedPaths.clear();
    m_deletedTitles.clear();
    m_renamedTitles.clear();
}

bool TfrmSonacrate::FormCloseQuery() {
    // A job holds the transaction: the window manager's close must wait for it.
    if (isBusy()) {
        ui::beep();
        return false;
    }
    // After a signal nobody is there to answer; the transaction rolls back as the window goes.
    if (m_closingByButton || !hasChanges() || ui::caughtSignal()) return true;
    // Files stored since the last commit are not thrown away without asking.
    const QMessageBox::StandardButton answer = askKeepFiles();
    if (ui::caughtSignal()) return true;
    switch (answer) {
    case QMessageBox::Yes:
        // The window closes once the commit has succeeded.
        ui::guarded([this] { commitAndClose(); });
        return false;
    case QMessageBox::No:
        m_jobs.start(std::make_unique<ui::RollbackJob>(), this,
                     std::bind_front(&TfrmSonacrate::rollbackEnded, this));
        forgetChanges();
        return true;
    default:
        return false;
    }
}

void TfrmSonacrate::endBySignal(int) {
    // Whatever runs is cancelled and nothing is committed; the components roll back and detach
    // on the worker as the program ends, or the process ends without them when the engine does
    // not return.
    m_jobs.abandon();
    QCoreApplication::exit(ui::exitStatus(0));
}

void TfrmSonacrate::btn_CancelClick() {
    if (m_jobs.isBusy()) {
        const bool stoppable = m_jobs.busyJob()->isStoppable();
        // During a store or save the button reads "Cancel" and stops it; one that still waits
        // (behind an open the engine has not answered) never starts.
        if (m_jobs.dropWaiting()) return;
        if (stoppable) m_jobs.requestStop();
        return;
    }
    // The second click of a double click on "Cancel" must not commit and quit.
    if (m_cancelledAt.isValid() && m_cancelledAt.elapsed() < QApplication::doubleClickInterval())
        return;
    // Nothing to keep: no commit to wait for, even while the database is still opening.
    if (!hasChanges()) {
        m_closingByButton = true;
        close();
        m_closingByButton = false;
        return;
    }
    commitAndClose();
}

void TfrmSonacrate::commitAndClose() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_jobs.start(std::make_unique<ui::CommitJob>(), this,
                 std::bind_front(&TfrmSonacrate::commitEnded, this));
    updateActions();
}

void TfrmSonacrate::showProgress(qint64 done, qint64 total, int file, const QStringList& files) {
    const ui::Job* job = m_jobs.busyJob();
    if (job && file >= 0 && file < files.size()) {
        // "%" in a name would be taken for a placeholder.
        QString name = job->progressName(files, file);
        pbProgress->setFormat(name.replace(QLatin1Char('%'), QLatin1String("%%")) +
                              QLatin1String("  %p%"));
    }
    // Until the job knows its size (or for an empty file) there is nothing to show yet.
    pbProgress->setValue(total > 0 ? int(done * 1000 / total) : 0);
    pbProgress->show();
}

bool TfrmSonacrate::endArrived() {
    updateActions();
    return !ui::caughtSignal();
}

void TfrmSonacrate::openEnded(const ui::OpenResult& result) {
    ui::showRows(dsMP3, result);
    if (!endArrived()) return;
    m_slowOpen.stop();
    QApplication::restoreOverrideCursor();
    // What went with the attachment the controller's connectionLost says next.
    if (result.connectionLost) {
        IB_LookupList1->setStatus({});
        return;
    }
    listArrived(result, &result);
    updateActions();
}

void TfrmSonacrate::refreshEnded(const ui::RefreshResult& result) {
    ui::showRows(dsMP3, result);
    if (!endArrived() || result.connectionLost) return;
    listArrived(result, nullptr);
    updateActions();
}

void TfrmSonacrate::filterEnded(const ui::FilterResult& result) {
    // One that a newer filter dropped leaves the list to that one.
    if (result.outcome == db::Outcome::Cancelled) {
        endArrived();
        return;
    }
    ui::showRows(dsMP3, result);
    if (!endArrived() || result.connectionLost) return;
    listArrived(result, nullptr);
    updateActions();
}

void TfrmSonacrate::listArrived(const ui::ListResult& result, const ui::OpenResult* open) {
    IB_LookupList1->setStatus({});
    if (result.failure) {
        // Closing the error box activates the window again; that activation must not fail
        // again at once. The one after it retries.
        if (open) {
            m_skipActivate = true;
            if (heldElsewhere(result.failure)) {
                // Until another program can share it, the database is that program's alone.
                m_heldElsewhere = true;
                updateActions();
                const QString name = databaseLabel(IB_Connection1);
                IB_LookupList1->setStatus(
                    tr("%1 is not open: another blobinserts window has it. Close ends this "
                       "window; once the other has ended, activating this one opens %1.")
                        .arg(name));
                ui::showErrorBox(ui::databaseInUseMessage(name, open->holder));
                return;
            }
        }
        ui::guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    if (open) m_heldElsewhere = false;
    if (std::exchange(m_preloadPending, false)) QTimer::singleShot(100, this, [this] { player(); });
    if (!m_filter.isEmpty()) {
        if (dsMP3.rowCount() == 0)
            IB_LookupList1->setStatus(tr("No title contains “%1”.").arg(m_filter));
        // The count follows the rows it describes.
        if (!m_jobs.has<ui::FilterJob>())
            m_jobs.start(std::make_unique<ui::CountJob>(m_filter), this,
                         std::bind_front(&TfrmSonacrate::countEnded, this));
    }
    if (dsMP3.currentRow() >= 0)
        IB_LookupList1->selectionModel()->setCurrentIndex(dsMP3.index(dsMP3.currentRow(), 0),
                                                          QItemSelectionModel::NoUpdate);
}

void TfrmSonacrate::countEnded(const ui::CountResult& result) {
    if (!endArrived() || result.connectionLost) return;
    // A count of an older filter says nothing of the list now shown.
    if (!result.failure && result.outcome == db::Outcome::Finished && result.filter == m_filter)
        lblMatches->setText(ui::matchesText(result));
    updateActions();
}

void TfrmSonacrate::settleEnded(const ui::SettleResult& result) {
    if (!endArrived() || result.connectionLost) return;
    // Rows committed by parts that waited show now.
    if (!result.failure && result.settled > 0) startRefresh();
    updateActions();
}

void TfrmSonacrate::reckonEnded(const ui::ReckonResult& result) {
    if (!endArrived()) return;
    // A failure here leaves it unknown, which is what the box says; the open before it has
    // told why the server could not be asked.
    if (auto lost = std::exchange(m_lostAtCommit, std::nullopt))
        reportLost(*lost, result.failure ? db::CommitState::Unknown : result.commitState, true);
    updateActions();
}

void TfrmSonacrate::connectionLost(const ui::LostWork& work) {
    updateActions();
    if (ui::caughtSignal()) return;
    stopPlaying();
    LostChanges lost = takeChanges(work);
    dsMP3.clear();
    if (work.commitSent) {
        // The server may have committed before the link went: nothing is said until it tells.
        m_lostAtCommit = std::move(lost);
        FormActivate();
        m_jobs.start(std::make_unique<ui::ReckonJob>(), this,
                     std::bind_front(&TfrmSonacrate::reckonEnded, this));
        updateActions();
        return;
    }
    if (lost.stores == 0 && lost.deletes == 0 && lost.renames == 0) {
        ui::guarded([&] { std::rethrow_exception(work.failure); });
        FormActivate();
        updateActions();
        return;
    }
    // Connects afresh and reads the list again before the files go again, if asked.
    reportLost(lost, db::CommitState::NotCommitted, false);
    updateActions();
}

TfrmSonacrate::LostChanges TfrmSonacrate::takeChanges(const ui::LostWork& work) {
    LostChanges lost;
    lost.again = std::exchange(m_storedPaths, {});
    const QStringList deleted = std::exchange(m_deletedTitles, {});
    const QStringList renamed = std::exchange(m_renamedTitles, {});
    lost.stores = int(lost.again.size());
    lost.deletes = int(deleted.size());
    lost.renames = int(renamed.size());
    for (const QString& path : std::as_const(lost.again))
        lost.details << QFileInfo(path).fileName();
    for (const QString& title : deleted)
        lost.details << ui::deletedLine(title);
    lost.details << renamed;
    for (const QString& path : work.unstored) {
        lost.again << path;
        lost.details << ui::beingStoredLine(path);
    }
    m_stored = m_deleted = m_renamed = 0;
    return lost;
}

void TfrmSonacrate::reportLost(const LostChanges& lost, db::CommitState state, bool asked) {
    ui::showErrorBox(ui::lostChangesText(lost.stores, lost.deletes, lost.renames, state),
                     lost.details.join(QLatin1Char('\n')));
    if (state == db::CommitState::Committed) {
        // What "Close" was for is done.
        m_closingByButton = true;
        close();
        m_closingByButton = false;
        return;
    }
    // Connects afresh and reads the list again, unless that was done to ask the server; the
    // files go again in one run if asked, by default only when they are known not to be there.
    if (!asked) FormActivate();
    if (!lost.again.isEmpty() &&
        askStoreAgain(lost.again, state == db::CommitState::NotCommitted
                                      ? QMessageBox::Yes
                                      : QMessageBox::No) == QMessageBox::Yes)
        storeDropped(lost.again);
}

void TfrmSonacrate::storeEnded(const ui::StoreResult& result) {
    if (!endArrived() || result.connectionLost) return;
    m_stored += std::max(result.stored, 0);
    // The files now held by the transaction, to offer again should it be lost.
    m_storedPaths << result.storedFiles;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    } else if (result.stored > 0) {
        startRefresh();
    }
    updateActions();
}

void TfrmSonacrate::dropEnded(const ui::DropResult& result) {
    if (!endArrived() || result.connectionLost) return;
    m_stored += std::max(result.stored, 0);
    m_storedPaths << result.storedFiles;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    startRefresh();
    if (const auto report = ui::notStoredReport(result))
        ui::showErrorBox(report->message, report->details);
    updateActions();
}

void TfrmSonacrate::saveEnded(const ui::SaveResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    updateActions();
}

void TfrmSonacrate::exportEnded(const ui::ExportResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure)
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    else if (const auto report = ui::notSavedReport(result))
        ui::showErrorBox(report->message, report->details);
    updateActions();
}

void TfrmSonacrate::deleteEnded(const ui::DeleteResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (!result.failure) {
        m_deleted += int(result.ids.size());
        for (int row : dsMP3.rowsOf(result.ids))
            m_deletedTitles << (row >= 0 ? dsMP3.rows().title(row) : QString());
    } else {
        ui::guarded([&] {
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                if (!e.isConflict() || result.failedId == 0) throw;
                throw db::Error(ui::notDeletedText(result, dsMP3.titleOf(result.failedId)));
            }
        });
    }
    updateActions();
}

void TfrmSonacrate::renameEnded(const ui::RenameResult& result) {
    if (!endArrived() || result.connectionLost) return;
    // One that waited behind another and was dropped did nothing.
    if (result.outcome == db::Outcome::Cancelled) {
        updateActions();
        return;
    }
    if (!result.failure) {
        ++m_renamed;
        m_renamedTitles << ui::renamedLine(dsMP3.titleOf(result.id), result);
    } else {
        ui::guarded([&] {
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                if (!e.isConflict() && e.kind() != db::Error::Kind::NoSuchRow) throw;
                throw db::Error(ui::notRenamedText(dsMP3.titleOf(result.id)));
            }
        });
    }
    updateActions();
}

void TfrmSonacrate::commitEnded(const ui::CommitResult& result) {
    // The commit closed the list's cursor, whether it succeeded or not.
    dsMP3.clear();
    if (!endArrived()) return;
    QApplication::restoreOverrideCursor();
    if (result.connectionLost) return;
    // A failed commit leaves the window open; its next activation opens the list again.
    if (result.failure) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    forgetChanges();
    if (result.waitingFiles > 0) {
        ui::showErrorBox(ui::waitingFilesText(result));
        m_closingStatus = 1;
    }
    m_closingByButton = true;
    close();
    m_closingByButton = false;
    updateActions();
}

void TfrmSonacrate::rollbackEnded(const ui::RollbackResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    updateActions();
}

void TfrmSonacrate::btn_TestItClick() {
    if (isBusy()) return;
    stopPlayingWhileCopying();
    // The busy state holds while the dialog is up: "Close" reads "Cancel", the load button
    // waits.
    btn_Cancel->setFocus();
    m_choosing = true;
    updateActions();
    const QString path = [this] {
        auto done = qScopeGuard([this] {
            m_choosing = false;
            updateActions();
        });
        return chooseFileToStore();
    }();
    if (path.isEmpty()) return;
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::StoreJob>(path), this,
                 std::bind_front(&TfrmSonacrate::storeEnded, this));
}

void TfrmSonacrate::bbSaveClick() {
    // A save started during another job would wait on it.
    if (isBusy()) return;
    const std::optional<qint64> id = dsMP3.currentId();
    const QString title = id ? dsMP3.titleOf(*id) : QString();
    const QString path = chooseFileToSave(suggestedName(title));
    if (path.isEmpty()) return;
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::SaveJob>(id.value_or(0),
                                               id ? dsMP3.fileOf(*id) : std::nullopt, path, title),
                 this, std::bind_front(&TfrmSonacrate::saveEnded, this));
}

void TfrmSonacrate::exportChosen() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    // Taken before the dialog: the activation after it refreshes the list, which unmarks rows.
    const std::vector<qint64> ids = IB_LookupList1->chosenIds();
    if (ids.empty()) {
        ui::beep();
        return;
    }
    std::vector<std::pair<qint64, QString>> rows;
    std::vector<std::optional<db::BlobId>> files;
    const std::vector<int> shown = dsMP3.rowsOf(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        const int row = shown[i];
        rows.emplace_back(ids[i], row >= 0 ? dsMP3.rows().title(row) : QString());
        files.push_back(row >= 0 ? dsMP3.rows().file(row) : std::nullopt);
    }
    const QString folder = chooseExportFolder();
    if (folder.isEmpty() || isBusy()) return;
    const QStringList names = db::exportNames(rows);
    const QDir target(folder);
    std::vector<db::ExportItem> items;
    QStringList titles;
    int existing = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const QString path = target.filePath(names[qsizetype(i)]);
        items.push_back({rows[i].first, files[i], path});
        titles << (rows[i].second.isEmpty() ? names[qsizetype(i)] : rows[i].second);
        const QFileInfo info(path);
        if (info.exists() || info.isSymLink()) ++existing;
    }
    auto policy = db::ExistingPolicy::Replace;
    if (existing > 0) {
        switch (askReplace(existing)) {
        case QMessageBox::Yes:
            break;
        case QMessageBox::No:
            policy = db::ExistingPolicy::Skip;
            break;
        default:
            return;
        }
    }
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::ExportJob>(std::move(items), titles, policy), this,
                 std::bind_front(&TfrmSonacrate::exportEnded, this));
}

void TfrmSonacrate::backupDatabase() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const QString path = chooseBackupFile();
    if (path.isEmpty() || isBusy()) return;
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::BackupJob>(path), this,
                 std::bind_front(&TfrmSonacrate::backupEnded, this));
}

void TfrmSonacrate::backupEnded(const ui::BackupResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    updateActions();
}

void TfrmSonacrate::restoreBackup() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const QString backupPath = chooseBackupToRestore();
    if (backupPath.isEmpty()) return;
    // Beside the backup on this computer; beside the database on a server.
    const QString name = QFileInfo(backupPath).completeBaseName() + QStringLiteral(".fdb");
    const QString folder =
        m_databaseIsLocal ? QFileInfo(backupPath).absolutePath() : m_databaseServerFolder;
    const QString database = chooseNewDatabase(QDir(folder).filePath(name));
    if (database.isEmpty() || isBusy()) return;
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::RestoreJob>(backupPath, database), this,
                 std::bind_front(&TfrmSonacrate::restoreEnded, this));
}

void TfrmSonacrate::restoreEnded(const ui::RestoreResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
    if (result.failure)
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    else if (result.outcome == db::Outcome::Finished)
        tellRestored(ui::restoredText(result.database, m_databaseServer));
    updateActions();
}
