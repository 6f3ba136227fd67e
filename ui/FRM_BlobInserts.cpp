#include "ui/FRM_BlobInserts.h"

#include "db/ExportPlan.h"
#include "db/FileNames.h"
#include "ui/Accessibility.h"
#include "ui/Band.h"
#include "ui/DragOut.h"
#include "ui/Feedback.h"
#include "ui/Glyphs.h"
#include "ui/HandOff.h"
#include "ui/JobController.h"
#include "ui/Player.h"
#include "ui/SeekSlider.h"
#include "ui/Signals.h"
#include "ui/StatusLine.h"
#include "ui/Transport.h"
#include "ui/ViewSettings.h"
#include "ui/jobs/ViewJobs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QValidator>
#include <algorithm>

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

} // namespace

TfrmSonacrate::TfrmSonacrate(const db::Settings& settings, QWidget* parent) : QWidget(parent) {
    ui::installAccessibleRoles();
    setObjectName(QStringLiteral("frmSonacrate"));
    setWindowTitle(QStringLiteral("frmSonacrate"));
    // The caption stays as it always was; a screen reader hears the program's name.
    setAccessibleName(QStringLiteral("blobinserts"));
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
    IB_LookupList1->setModel(&dsMP3);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(16, 100, 249, 17);
    pbProgress->setRange(0, 1000);
    pbProgress->setAccessibleName(tr("Progress"));
    pbProgress->hide();

    edFilter = new QLineEdit(this);
    edFilter->setObjectName(QStringLiteral("edFilter"));
    edFilter->setGeometry(8, 134, 257, 22);
    edFilter->setPlaceholderText(tr("Filter titles"));
    edFilter->setAccessibleName(tr("Filter titles"));
    edFilter->setClearButtonEnabled(true);
    // The field's own clear button, its one tool button.
    for (auto* clear : edFilter->findChildren<QToolButton*>())
        clear->setAccessibleName(tr("Clear the filter"));
    // No longer than a title can be: the database searches for the text whole.
    edFilter->setValidator(new Utf8LengthValidator(db::storedfile::titleBytes, edFilter));
    edFilter->installEventFilter(this);
    lblMatches = new QLabel(this);
    lblMatches->setObjectName(QStringLiteral("lblMatches"));
    lblMatches->setGeometry(273, 134, 260, 22);
    showMatches({});

    // In the band between the buttons and the filter, left of the big label, where the progress
    // bar is too: beside the player the bar has a line of its own above the list (ui::Band).
    // Two lines: the title and the buttons, then the position and the time.
    transport = new ui::ControlGroup(this);
    transport->setObjectName(QStringLiteral("transport"));
    transport->setGeometry(16, 91, 332, 42);
    transport->setAccessibleName(tr("Player"));
    lblPlaying = new QLabel(transport);
    lblPlaying->setObjectName(QStringLiteral("lblPlaying"));
    auto mediaButton = [this](const QString& name, const QString& text,
                              QStyle::StandardPixmap icon) {
        auto* button = new QPushButton(style()->standardIcon(icon), QString(), transport);
        button->setObjectName(name);
        button->setToolTip(text);
        button->setAccessibleName(text);
        return button;
    };
    btnPrevious =
        mediaButton(QStringLiteral("btnPrevious"), tr("Previous"), QStyle::SP_MediaSkipBackward);
    btnPause = new QPushButton(tr("Pause"), transport);
    btnPause->setObjectName(QStringLiteral("btnPause"));
    btnStop = mediaButton(QStringLiteral("btnStop"), tr("Stop"), QStyle::SP_MediaStop);
    btnNext = mediaButton(QStringLiteral("btnNext"), tr("Next"), QStyle::SP_MediaSkipForward);
    slPosition = new ui::SeekSlider(transport);
    slPosition->setObjectName(QStringLiteral("slPosition"));
    slPosition->setAccessibleName(tr("Position"));
    slPosition->setSingleStep(5000);
    slPosition->setPageStep(30000);
    slPosition->setRange(0, 0);
    lblTime = new QLabel(transport);
    lblTime->setObjectName(QStringLiteral("lblTime"));
    lblTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    placeTransport();
    transport->hide();
    statusLine = new ui::StatusLine(this);
    m_band = new ui::Band({this, pbProgress, transport, IB_LookupList1, statusLine},
                          pbProgress->geometry(), 162, this);
    // The columns and order of the last run; the first read of the list has them.
    {
        const db::ListView view = ui::storedView();
        IB_LookupList1->setView(view);
        m_session.setListView(view);
    }
    connect(IB_LookupList1, &ui::TitleList::viewRequested, this,
            [this](const db::ListView& view) { ui::guarded([this, view] { applyView(view); }); });

    // The window's first size is its smallest: every control fits it.
    setMinimumSize(size());

    // The reading order: the buttons left to right, the filter, the list, then the player.
    QWidget* previous = btn_TestIt;
    for (QWidget* next :
         std::initializer_list<QWidget*>{bbSave, btn_Cancel, edFilter, IB_LookupList1, btnPrevious,
                                         btnPause, btnStop, btnNext, slPosition}) {
        setTabOrder(previous, next);
        previous = next;
    }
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
    actVerify = command(tr("Verify…"), [this] { verifyChosen(); });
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
    // The play queue owns what plays: its commands go to it.
    auto queueCommand = [this](const QString& text, QList<QKeySequence> keys, auto member) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, &m_queue, member);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        return action;
    };
    actStop = queueCommand(
        tr("Stop"), {QKeySequence(Qt::CTRL | Qt::Key_Period), QKeySequence(Qt::Key_MediaStop)},
        &ui::PlayQueue::stop);
    actNext = queueCommand(tr("Next"),
                           {QKeySequence(Qt::ALT | Qt::Key_Right), QKeySequence(Qt::Key_MediaNext)},
                           &ui::PlayQueue::next);
    actPrevious = queueCommand(
        tr("Previous"), {QKeySequence(Qt::ALT | Qt::Key_Left), QKeySequence(Qt::Key_MediaPrevious)},
        &ui::PlayQueue::previous);
    actPause = command(tr("Pause"), [this] { togglePause(); });
    connect(btnPause, &QPushButton::clicked, actPause, &QAction::trigger);
    // Space in the list: plays the current row, or pauses and resumes what plays.
    actPlayPause = command(tr("Play/Pause"), [this] {
        if (m_queue.isPlaying())
            togglePause();
        else if (actPlay->isEnabled())
            actPlay->trigger();
    });
    actPlayPause->setShortcut(QKeySequence(Qt::Key_Space));
    actPlayPause->setShortcutContext(Qt::WidgetShortcut);
    IB_LookupList1->addAction(actPlayPause);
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
    new ui::Transport({transport, lblPlaying, slPosition, lblTime}, m_queue, this);
    IB_LookupList1->setMenuActions(actPlay, actPause, actStop, actDelete, actRename, actRefresh);
    IB_LookupList1->addMenuAction(actExport);
    IB_LookupList1->addMenuAction(actBackup);
    IB_LookupList1->addMenuAction(actRestore);
    IB_LookupList1->addMenuAction(actVerify);
    for (auto [button, action] :
         {std::pair{btn_TestIt, actStore}, std::pair{bbSave, actSave},
          std::pair{btn_Cancel, actClose}, std::pair{btnStop, actStop}, std::pair{btnNext, actNext},
          std::pair{btnPrevious, actPrevious}}) {
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        connect(action, &QAction::enabledChanged, button, &QWidget::setEnabled);
    }

    // The dialogs ask; tests answer instead.
    chooseFileToStore = [this] { return m_dialogs.chooseFile(QFileDialog::AcceptOpen, {}); };
    chooseFileToSave = [this](const QString& suggested) {
        return m_dialogs.chooseFile(QFileDialog::AcceptSave, suggested);
    };
    chooseExportFolder = std::bind_front(&ui::Dialogs::chooseFolder, &m_dialogs);
    chooseBackupFile = std::bind_front(&ui::Dialogs::chooseBackupFile, &m_dialogs);
    chooseBackupToRestore = std::bind_front(&ui::Dialogs::chooseBackupToRestore, &m_dialogs);
    chooseNewDatabase = [this](const QString& suggested) {
        return m_dialogs.chooseNewDatabase(suggested, m_databaseServer.isEmpty());
    };
    tellRestored = [this](const QString& text) {
        QMessageBox::information(this, QCoreApplication::applicationName(), text);
    };
    tellVerified = [this](const QString& message, const QString& details) {
        QMessageBox box(details.isEmpty() ? QMessageBox::Information : QMessageBox::Warning,
                        QCoreApplication::applicationName(), message, QMessageBox::Ok, this);
        if (!details.isEmpty()) box.setDetailedText(details);
        box.exec();
    };
    askReplace = std::bind_front(&ui::Dialogs::askReplace, &m_dialogs);
    askKeepFiles = [this] { return m_dialogs.askKeepFiles(keepQuestion()); };
    askDelete = std::bind_front(&ui::Dialogs::askDelete, &m_dialogs);
    askTitle = std::bind_front(&ui::Dialogs::askTitle, &m_dialogs);
    askStoreAgain = std::bind_front(&ui::Dialogs::askStoreAgain, &m_dialogs);
    m_close.busy = [this] { return isBusy(); };
    m_close.askKeep = [this] { return askKeepFiles(); };
    m_lost.askStoreAgain = [this](const QStringList& paths, QMessageBox::StandardButton preset) {
        return askStoreAgain(paths, preset);
    };

    setAcceptDrops(true);
    connect(IB_LookupList1, &ui::TitleList::deleteRequested, actDelete, &QAction::trigger);
    connect(IB_LookupList1, &ui::TitleList::playRequested, this,
            [this](qint64 id) { ui::guarded([this, id] { play(id); }); });
    connect(IB_LookupList1, &ui::TitleList::stopRequested, this, &TfrmSonacrate::stopPlaying);
    // The queue plays; the window shows what it says.
    m_queue.busy = [this] { return isBusy(); };
    connect(&m_queue, &ui::PlayQueue::playerMade, this, &TfrmSonacrate::showPlayer);
    connect(&m_queue, &ui::PlayQueue::changed, this, &TfrmSonacrate::updateActions);
    connect(
        &m_queue, &ui::PlayQueue::failed, this,
        [](const QString& message, const QString& details) { ui::showErrorBox(message, details); });

    // The list asks; the jobs answer.
    ui::feedList(dsMP3, m_jobs);
    connect(&dsMP3, &ui::TitleModel::errorOccurred, this,
            [](const QString& message) { ui::showErrorBox(message); });
    // The close, the open and a lost connection run their jobs; the window shows what they say.
    connect(&m_close, &ui::CloseFlow::changed, this, &TfrmSonacrate::updateActions);
    connect(&m_opening, &ui::Opening::changed, this, &TfrmSonacrate::updateActions);
    connect(&m_opening, &ui::Opening::statusChanged, IB_LookupList1, &ui::TitleList::setStatus);
    connect(&m_opening, &ui::Opening::opened, this, [this](const ui::ListResult& result) {
        listArrived(result);
        updateActions();
    });
    connect(&m_opening, &ui::Opening::refreshWanted, this, &TfrmSonacrate::startRefresh);
    m_opening.busy = [this] { return isBusy(); };
    connect(&m_lost, &ui::LostConnection::changed, this, &TfrmSonacrate::updateActions);
    connect(&m_lost, &ui::LostConnection::stopPlayback, this, &TfrmSonacrate::stopPlaying);
    connect(&m_lost, &ui::LostConnection::reopen, this, &TfrmSonacrate::FormActivate);
    connect(&m_lost, &ui::LostConnection::storeAgain, this, &TfrmSonacrate::storeDropped);
    // A fetch's or a size's end may change what the commands can do.
    connect(&m_jobs, &ui::JobController::ended, this, &TfrmSonacrate::updateActions);
    connect(&m_jobs, &ui::JobController::busyChanged, this, &TfrmSonacrate::updateActions);
    connect(&m_jobs, &ui::JobController::progressChanged, this, &TfrmSonacrate::showProgress);
    // Files that wait for the window go once the job before them has ended.
    connect(&m_jobs, &ui::JobController::ended, this, [this](const ui::Job& job) {
        if (m_pendingRuns && dynamic_cast<const ui::DropJob*>(&job)) {
            m_pendingRuns = false;
            qCInfo(ui::lcFiles, "the files waiting were stored");
        }
        QTimer::singleShot(0, this, &TfrmSonacrate::storePending);
        QTimer::singleShot(0, this, &TfrmSonacrate::backfillWhenIdle);
    });
    m_dragOut = new ui::DragOut(*this);

    IB_Connection1.setParams(settings.connectionParams());
    m_opening.setDatabase(IB_Connection1);
    if (!IB_Connection1.isLocal()) {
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
    const bool usable = !busy && !m_opening.heldElsewhere();
    actStore->setEnabled(usable);
    actSave->setEnabled(usable);
    actExport->setEnabled(usable && dsMP3.rowCount() > 0);
    actBackup->setEnabled(usable);
    actVerify->setEnabled(usable && dsMP3.rowCount() > 0);
    actRestore->setEnabled(usable);
    actDelete->setEnabled(usable && dsMP3.rowCount() > 0);
    actRename->setEnabled(usable && dsMP3.currentRow() >= 0);
    actPlay->setEnabled(usable);
    actRefresh->setEnabled(!busy);
    edFilter->setEnabled(!m_opening.heldElsewhere());
    const bool playing = m_queue.isPlaying();
    actStop->setEnabled(playing || m_queue.runActive());
    actNext->setEnabled(m_queue.hasNext());
    actPrevious->setEnabled(m_queue.hasPrevious());
    actPause->setEnabled(playing);
    actPause->setText(playing && m_queue.isPaused() ? tr("Resume") : tr("Pause"));
    btnPause->setText(actPause->text());
    btnPause->setEnabled(playing);
    // During a store or save "Close" reads "Cancel" and stops it; the commit cannot be stopped.
    actClose->setEnabled(!committing);
    btn_Cancel->setText(cancellable ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    if (!cancellable && !committing) {
        pbProgress->hide();
        m_band->setProgressName({});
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
        // After a dialog that held back files waiting for the window.
        QTimer::singleShot(0, this, &TfrmSonacrate::storePending);
        if (m_opening.activationWanted()) ui::guarded([this] { FormActivate(); });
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
    showMatches({});
    // Before the list has opened the next open reads it.
    if (!dsMP3.isOpen() && !m_jobs.has<ui::OpenJob>()) return;
    m_jobs.start(std::make_unique<ui::FilterJob>(text, ui::TitleModel::batch), this,
                 std::bind_front(&TfrmSonacrate::filterEnded, this));
}

void TfrmSonacrate::applyView(const db::ListView& view) {
    if (view == IB_LookupList1->view()) return;
    IB_LookupList1->setView(view);
    ui::storeView(view);
    // Before the list has opened the next open reads it so.
    if (!dsMP3.isOpen() && !m_jobs.has<ui::OpenJob>()) {
        m_session.setListView(view);
        return;
    }
    m_jobs.start(
        std::make_unique<ui::ShowJob>(
            view, m_filter, std::max(ui::TitleModel::batch, IB_LookupList1->firstScreen())),
        this, std::bind_front(&TfrmSonacrate::filterEnded, this));
}

void TfrmSonacrate::countList() {
    if (m_jobs.has<ui::FilterJob>() || m_jobs.has<ui::ShowJob>()) return;
    m_jobs.start(std::make_unique<ui::CountJob>(m_filter), this,
                 std::bind_front(&TfrmSonacrate::countEnded, this));
}

// The list fills the window below the buttons, 8 px inside its right and bottom edges, so
// that its scroll bar is on screen at any size; a progress bar beside the player above it.
void TfrmSonacrate::placeList() {
    m_band->place();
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
    // Loading the media back end takes tens of milliseconds: done once the window is up and
    // its list has opened (see listArrived), mostly on a thread of its own, not on the first
    // double-click.
    m_preloadPending = preloadPlayer;
}

void TfrmSonacrate::FormActivate() {
    // Another program may have stored files meanwhile: the backfill looks again once idle.
    m_backfillDone = false;
    m_opening.activate(slowOpenMs, m_filter);
}

void TfrmSonacrate::startRefresh() {
    // As many rows as the list holds, the ones it shows first.
    m_jobs.start(std::make_unique<ui::RefreshJob>(std::max(dsMP3.rowCount(), ui::TitleModel::batch),
                                                  IB_LookupList1->firstScreen()),
                 this, std::bind_front(&TfrmSonacrate::refreshEnded, this));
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
// The local files and folders a drag carries; empty when it carries anything else, or when
// it is this program's own drag of its rows: those are stored already.
QStringList droppedPaths(const QDropEvent* event) {
    QStringList paths;
    const QMimeData* data = event->mimeData();
    if (event->source() || !data || !data->hasUrls()) return paths;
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
    if (!isBusy() && !m_opening.heldElsewhere() && !droppedPaths(event).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dragMoveEvent(QDragMoveEvent* event) {
    if (!isBusy() && !m_opening.heldElsewhere() && !droppedPaths(event).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TfrmSonacrate::dropEvent(QDropEvent* event) {
    const QStringList paths = droppedPaths(event);
    if (isBusy() || m_opening.heldElsewhere() || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    ui::guarded([&] { storeDropped(paths); });
}

void TfrmSonacrate::storeDropped(const QStringList& paths) {
    if (isBusy() || m_opening.heldElsewhere() || paths.isEmpty()) return;
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    // The folders are walked on the worker too: a slow disk never holds the window.
    m_jobs.start(std::make_unique<ui::DropJob>(paths), this,
                 std::bind_front(&TfrmSonacrate::dropEnded, this));
}

void TfrmSonacrate::storeWhenOpen(const QStringList& paths) {
    if (paths.isEmpty()) return;
    m_pending << paths;
    storePending();
}

void TfrmSonacrate::takeHandedFiles(const QStringList& paths) {
    qCInfo(ui::lcFiles, "%d files handed over", int(paths.size()));
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    storeWhenOpen(paths);
}

void TfrmSonacrate::storePending() {
    // As a drop would be refused now, they wait: for the open, for the user's job or dialog, or
    // for the database another program holds.
    if (m_pending.isEmpty() || !dsMP3.isOpen() || m_jobs.has<ui::OpenJob>() || isBusy() ||
        m_opening.heldElsewhere() || QApplication::activeModalWidget() || ui::caughtSignal())
        return;
    const QStringList paths = std::exchange(m_pending, {});
    qCInfo(ui::lcFiles, "storing %d files", int(paths.size()));
    m_pendingRuns = true;
    storeDropped(paths);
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

// The title and the buttons on the first line, the slider and the time on the second; the
// time has room for hours whatever the font.
void TfrmSonacrate::placeTransport() {
    const int width = transport->width(), gap = 4, top = 22, bottom = transport->height() - top;
    const QFontMetrics metrics = lblTime->fontMetrics();
    const int timeWidth = metrics.horizontalAdvance(QStringLiteral("00:00:00 / 00:00:00")) + 4;
    const int pauseWidth = std::max(btnPause->fontMetrics().horizontalAdvance(tr("Resume")),
                                    btnPause->fontMetrics().horizontalAdvance(tr("Pause"))) +
                           16;
    int x = width;
    for (QPushButton* button : {btnNext, btnStop, btnPause, btnPrevious}) {
        const int w = button == btnPause ? pauseWidth : top + 2;
        x -= w;
        button->setGeometry(x, 0, w, top);
        x -= gap;
    }
    lblPlaying->setGeometry(0, 0, x, top);
    lblTime->setGeometry(width - timeWidth, top, timeWidth, bottom);
    slPosition->setGeometry(0, top, width - timeWidth - gap, bottom);
}

void TfrmSonacrate::showMatches(const QString& text) {
    lblMatches->setText(text);
    // A screen reader hears the count as the label's name changes.
    lblMatches->setAccessibleName(text.isEmpty() ? tr("Matching titles") : text);
}

void TfrmSonacrate::showPlayer(ui::Player* player) {
    connect(player, &ui::Player::playingRowChanged, IB_LookupList1, &ui::TitleList::showPlaying);
    connect(player, &ui::Player::playingRowChanged, this, &TfrmSonacrate::updateActions);
    connect(player, &ui::Player::pausedChanged, this, &TfrmSonacrate::updateActions);
    connect(player, &ui::Player::pausedChanged, &dsMP3, &ui::TitleModel::setPlayingPaused);
    // The playing row's sign greys while the playback waits for its copy.
    const auto showLoading = [this, player] {
        dsMP3.setPlayingLoads(player->isPlaying() && player->isLoading());
    };
    connect(player, &ui::Player::loadingChanged, this, showLoading);
    connect(player, &ui::Player::playingRowChanged, this, showLoading);
}

QString TfrmSonacrate::keepQuestion() const {
    const ui::Changes& changes = m_close.changes();
    return ui::keepQuestionText(changes.stored(), changes.deleted(), changes.renamed());
}

bool TfrmSonacrate::FormCloseQuery() {
    return m_close.mayClose();
}

void TfrmSonacrate::endBySignal(int) {
    m_close.endBySignal();
}

void TfrmSonacrate::btn_CancelClick() {
    m_close.closeClicked();
}

void TfrmSonacrate::showProgress(qint64 done, qint64 total, int file, const QStringList& files) {
    const ui::Job* job = m_jobs.busyJob();
    if (job && file >= 0 && file < files.size())
        m_band->setProgressName(job->progressName(files, file));
    // Until the job knows its size (or for an empty file) there is nothing to show yet.
    pbProgress->setValue(total > 0 ? int(done * 1000 / total) : 0);
    pbProgress->show();
}

bool TfrmSonacrate::endArrived() {
    updateActions();
    return !ui::caughtSignal();
}

void TfrmSonacrate::refreshEnded(const ui::RefreshResult& result) {
    ui::showRows(dsMP3, result);
    if (!endArrived() || result.connectionLost) return;
    listArrived(result);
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
    listArrived(result);
    updateActions();
}

void TfrmSonacrate::listArrived(const ui::ListResult& result) {
    IB_LookupList1->setStatus({});
    if (result.failure) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    if (std::exchange(m_preloadPending, false)) m_warmup.start([this] { player(); });
    if (!m_filter.isEmpty() && dsMP3.rowCount() == 0)
        IB_LookupList1->setStatus(tr("No title contains “%1”.").arg(m_filter));
    // The counts follow the rows they describe.
    countList();
    if (dsMP3.currentRow() >= 0)
        IB_LookupList1->selectionModel()->setCurrentIndex(dsMP3.index(dsMP3.currentRow(), 0),
                                                          QItemSelectionModel::NoUpdate);
}

void TfrmSonacrate::countEnded(const ui::CountResult& result) {
    if (!endArrived() || result.connectionLost) return;
    // A count of an older filter says nothing of the list now shown.
    if (!result.failure && result.outcome == db::Outcome::Finished && result.filter == m_filter) {
        if (!m_filter.isEmpty()) showMatches(ui::matchesText(result));
        statusLine->showTotals(result.totals, result.all);
    }
    updateActions();
}

void TfrmSonacrate::storeEnded(const ui::StoreResult& result) {
    if (!endArrived() || result.connectionLost) return;
    // The files now held by the transaction, to offer again should it be lost.
    m_close.changes().addStored(result.stored, result.storedFiles);
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    } else if (result.stored > 0) {
        startRefresh();
    }
    if (const QString line = ui::alreadyStoredLine(result, false); !line.isEmpty())
        statusLine->say(line);
    else if (result.stored > 0)
        statusLine->say(ui::StatusLine::storedLine(result.stored));
    updateActions();
}

void TfrmSonacrate::dropEnded(const ui::DropResult& result) {
    if (!endArrived() || result.connectionLost) return;
    m_close.changes().addStored(result.stored, result.storedFiles);
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    startRefresh();
    // The line about files already there counts the stored ones too.
    const QString already = ui::alreadyStoredLine(result, true);
    statusLine->say(already.isEmpty() ? ui::StatusLine::storedLine(result.stored) : already);
    if (const auto report = ui::notStoredReport(result))
        ui::showErrorBox(report->message, report->details);
    updateActions();
}

void TfrmSonacrate::saveEnded(const ui::SaveResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
    updateActions();
}

void TfrmSonacrate::exportEnded(const ui::ExportResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure)
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    else if (const auto report = ui::notSavedReport(result))
        ui::showErrorBox(report->message, report->details);
    if (!result.failure && result.outcome == db::Outcome::Finished)
        statusLine->say(ui::StatusLine::savedLine(
            int(result.titles.size() - result.failures.size()) - m_exportSkipped, m_exportFolder));
    updateActions();
}

void TfrmSonacrate::deleteEnded(const ui::DeleteResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (!result.failure) {
        QStringList titles;
        for (int row : dsMP3.rowsOf(result.ids))
            titles << (row >= 0 ? dsMP3.rows().title(row) : QString());
        m_close.changes().addDeleted(titles);
        statusLine->say(ui::StatusLine::deletedLine(int(result.ids.size())));
        countList();
    } else {
        ui::showDeleteFailure(result, dsMP3.titleOf(result.failedId));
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
        m_close.changes().addRenamed(ui::renamedLine(dsMP3.titleOf(result.id), result));
    } else {
        ui::showRenameFailure(result, dsMP3.titleOf(result.id));
    }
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
    std::vector<db::ExportRow> rows;
    const std::vector<int> shown = dsMP3.rowsOf(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        const int row = shown[i];
        rows.push_back({ids[i], row >= 0 ? dsMP3.rows().title(row) : QString(),
                        row >= 0 ? dsMP3.rows().file(row) : std::nullopt});
    }
    const QString folder = chooseExportFolder();
    if (folder.isEmpty() || isBusy()) return;
    db::ExportPlan plan = db::planExport(rows, folder);
    auto policy = db::ExistingPolicy::Replace;
    if (plan.existing > 0) {
        switch (askReplace(plan.existing)) {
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
    m_exportFolder = folder;
    m_exportSkipped = policy == db::ExistingPolicy::Skip ? plan.existing : 0;
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::ExportJob>(std::move(plan.items), plan.titles, policy), this,
                 std::bind_front(&TfrmSonacrate::exportEnded, this));
}

void TfrmSonacrate::verifyChosen() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    stopPlayingWhileCopying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    // Two or more marked rows, those; else all: one row marked is only the current one.
    std::vector<qint64> ids = IB_LookupList1->chosenIds();
    if (ids.size() < 2) ids.clear();
    m_jobs.start(std::make_unique<ui::VerifyJob>(std::move(ids)), this,
                 std::bind_front(&TfrmSonacrate::verifyEnded, this));
}

void TfrmSonacrate::verifyEnded(const ui::VerifyResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    } else if (result.outcome == db::Outcome::Finished) {
        const ui::Report report = ui::verifyReport(result);
        tellVerified(report.message, report.details);
    }
    updateActions();
}

void TfrmSonacrate::backfillWhenIdle() {
    if (!backfillInfo || m_backfillDone || m_jobs.isRunning() || dsMP3.rowCount() == 0) return;
    m_jobs.start(std::make_unique<ui::BackfillJob>(), this, [this](const ui::BackfillResult& r) {
        // Nothing left, or it cannot: tried again on the next connect.
        if (r.failure || (r.read == 0 && r.outcome == db::Outcome::Finished)) m_backfillDone = true;
        if (r.failure) qCInfo(ui::lcFiles, "the backfill of the files' info stopped");
    });
}

void TfrmSonacrate::backupDatabase() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const QString path = chooseBackupFile();
    if (path.isEmpty() || isBusy()) return;
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::BackupJob>(path), this,
                 std::bind_front(&TfrmSonacrate::backupEnded, this));
}

void TfrmSonacrate::backupEnded(const ui::BackupResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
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
        m_databaseServer.isEmpty() ? QFileInfo(backupPath).absolutePath() : m_databaseServerFolder;
    const QString database = chooseNewDatabase(QDir(folder).filePath(name));
    if (database.isEmpty() || isBusy()) return;
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.start(std::make_unique<ui::RestoreJob>(backupPath, database), this,
                 std::bind_front(&TfrmSonacrate::restoreEnded, this));
}

void TfrmSonacrate::restoreEnded(const ui::RestoreResult& result) {
    if (!endArrived() || result.connectionLost) return;
    if (result.outcome == db::Outcome::Cancelled) m_close.noteCancelled();
    if (result.failure)
        ui::guarded([&] { std::rethrow_exception(result.failure); });
    else if (result.outcome == db::Outcome::Finished)
        tellRestored(ui::restoredText(result.database, m_databaseServer));
    updateActions();
}
