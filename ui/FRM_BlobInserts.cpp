#include "ui/FRM_BlobInserts.h"

#include "db/FileNames.h"
#include "ui/Feedback.h"
#include "ui/Glyphs.h"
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
#include <QSet>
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
        if (m_player && m_player->isPlaying())
            m_player->resume();
        else if (actPlay->isEnabled())
            actPlay->trigger();
    });
    actMediaPause = mediaKey(Qt::Key_MediaPause, [this] {
        if (m_player) m_player->pause();
    });
    actMediaToggle = mediaKey(Qt::Key_MediaTogglePlayPause, [this] {
        if (m_player && m_player->isPlaying())
            togglePause();
        else if (actPlay->isEnabled())
            actPlay->trigger();
    });
    // A drag shows where it goes and seeks once let go; keys and clicks seek at once.
    connect(slPosition, &QSlider::valueChanged, this, [this](int value) {
        if (m_settingSlider) return;
        showTime(value);
        if (!slPosition->isSliderDown() && m_player) m_player->seek(value);
    });
    connect(slPosition, &QSlider::sliderReleased, this, [this] {
        if (m_player) m_player->seek(slPosition->value());
    });
    IB_LookupList1->setMenuActions(actPlay, actPause, actStop, actDelete, actRename, actRefresh);
    IB_LookupList1->addMenuAction(actExport);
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

    // The list asks; the jobs answer.
    ui::feedList(dsMP3, m_jobs);
    connect(&dsMP3, &ui::TitleModel::errorOccurred, this,
            [](const QString& message) { ui::showErrorBox(message); });
    connect(&m_jobs, &ui::JobController::finished, this, &TfrmSonacrate::jobFinished);
    connect(&m_jobs, &ui::JobController::busyChanged, this, &TfrmSonacrate::updateActions);
    connect(&m_jobs, &ui::JobController::progressChanged, this, &TfrmSonacrate::showProgress);
    m_slowOpen.setSingleShot(true);
    connect(&m_slowOpen, &QTimer::timeout, this, &TfrmSonacrate::openTookLong);

    IB_Connection1.setParams(settings.connectionParams());
    // Kept from here on: the connection is the worker's whenever a job runs.
    m_databaseLabel = databaseLabel(IB_Connection1);
    m_databaseIsLocal = IB_Connection1.isLocal();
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
    const auto kind = m_jobs.busyKind();
    const bool cancellable =
        m_choosing || (kind && (*kind == ui::JobKind::Store || *kind == ui::JobKind::Drop ||
                                *kind == ui::JobKind::Save || *kind == ui::JobKind::Export));
    // Refresh stays: on a list that is not open it tries the open again.
    const bool usable = !busy && !m_heldElsewhere;
    actStore->setEnabled(usable);
    actSave->setEnabled(usable);
    actExport->setEnabled(usable && dsMP3.rowCount() > 0);
    actDelete->setEnabled(usable && dsMP3.rowCount() > 0);
    actRename->setEnabled(usable && dsMP3.currentRow() >= 0);
    actPlay->setEnabled(usable);
    actRefresh->setEnabled(!busy);
    edFilter->setEnabled(!m_heldElsewhere);
    const bool playing = m_player && m_player->isPlaying();
    actStop->setEnabled(playing || m_runActive);
    actPause->setEnabled(playing);
    actPause->setText(playing && m_player->isPaused() ? tr("Resume") : tr("Pause"));
    btnPause->setText(actPause->text());
    btnPause->setEnabled(playing);
    // The run's next row waited for the user's job.
    if (m_runWaiting && !busy)
        QTimer::singleShot(0, this, [this] {
            if (m_runWaiting && !isBusy()) playNextInRun();
        });
    // During a store or save "Close" reads "Cancel" and stops it; the commit cannot be stopped.
    actClose->setEnabled(!(kind && *kind == ui::JobKind::Commit));
    btn_Cancel->setText(cancellable ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    if (!cancellable && !(kind && *kind == ui::JobKind::Commit)) {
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
    if (!dsMP3.isOpen() && !m_jobs.has(ui::JobKind::Open)) return;
    m_jobs.filter(text, ui::TitleModel::batch);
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
    if (m_jobs.has(ui::JobKind::Open) || isBusy()) return;
    // Open: each activation shows what other desktops committed meanwhile.
    if (dsMP3.isOpen()) {
        if (!isWorking()) refreshList();
        return;
    }
    IB_LookupList1->setStatus(tr("Opening %1…").arg(m_databaseLabel));
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_slowOpen.start(slowOpenMs);
    // With the filter typed before the list was open, or kept from before a lost connection.
    m_jobs.open(ui::TitleModel::batch, m_filter);
}

void TfrmSonacrate::openTookLong() {
    if (!m_jobs.has(ui::JobKind::Open)) return;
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
    stopPlaying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    // The folders are walked on the worker too: a slow disk never holds the window.
    m_jobs.drop(paths);
}

void TfrmSonacrate::deleteChosen() {
    if (isBusy()) {
        ui::beep();
        return;
    }
    const std::vector<qint64> ids = IB_LookupList1->chosenIds();
    if (ids.empty() || askDelete(int(ids.size())) != QMessageBox::Yes) return;
    if (const auto playing = dsMP3.playingId();
        playing && std::find(ids.begin(), ids.end(), *playing) != ids.end())
        stopPlaying();
    // Deleted rows still to come in a run are left out of it.
    std::erase_if(m_run, [&](const RunRow& r) {
        return std::find(ids.begin(), ids.end(), r.id) != ids.end();
    });
    // The current row stays on its row, or moves to the next one that stays (else the one
    // before).
    std::optional<qint64> fallback;
    if (const auto current = dsMP3.currentId()) {
        const QSet<qint64> deleted(ids.begin(), ids.end());
        const auto gone = [&](qint64 id) { return deleted.contains(id); };
        const int at = dsMP3.currentRow();
        for (int r = at; r < dsMP3.rowCount() && !fallback; ++r)
            if (!gone(dsMP3.idAt(r))) fallback = dsMP3.idAt(r);
        for (int r = at - 1; r >= 0 && !fallback; --r)
            if (!gone(dsMP3.idAt(r))) fallback = dsMP3.idAt(r);
    }
    dsMP3.setFallback(fallback);
    m_jobs.remove(ids);
    refreshHeld();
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
    m_jobs.rename(*id, *title);
    refreshHeld();
}

void TfrmSonacrate::refreshList() {
    if (isBusy()) return;
    if (!dsMP3.isOpen()) {
        FormActivate();
        return;
    }
    refreshHeld();
}

void TfrmSonacrate::refreshHeld() {
    m_jobs.refresh(std::max(dsMP3.rowCount(), ui::TitleModel::batch),
                   IB_LookupList1->firstScreen());
}

void TfrmSonacrate::play(qint64 id) {
    if (isBusy()) {
        ui::beep();
        return;
    }
    stopPlaying();
    startCopy(id, dsMP3.titleOf(id), dsMP3.fileOf(id));
}

void TfrmSonacrate::startCopy(qint64 id, const QString& title, std::optional<db::BlobId> file) {
    if (!file) throw db::Error(tr("%1 is empty: there is nothing to play").arg(title));
    QString copy;
    try {
        copy = ui::Player::createTemporaryFile();
    } catch (const std::runtime_error& e) {
        throw db::Error(QString::fromUtf8(e.what()));
    }
    // The player reads the copy as the worker writes it: the sound starts with its first part.
    // It takes the file first: a copy that fails at once removes it.
    auto feed = std::make_shared<ui::CopyFeed>();
    player()->play(copy, int(id), feed);
    if (m_player->isPlaying()) m_jobs.copyToPlay(id, *file, copy, title, std::move(feed));
}

void TfrmSonacrate::playInOrder(const std::vector<qint64>& ids) {
    if (isBusy()) {
        ui::beep();
        return;
    }
    stopPlaying();
    if (ids.empty()) return;
    // Taken now: a refresh meanwhile unmarks the rows, and a filter may hide them.
    for (qint64 id : ids)
        m_run.push_back({id, dsMP3.titleOf(id), dsMP3.fileOf(id)});
    m_runSize = int(ids.size());
    m_runSkipped.clear();
    m_runActive = true;
    playNextInRun();
}

void TfrmSonacrate::playNextInRun() {
    if (!m_runActive) return;
    m_runWaiting = false;
    // A rename or a delete the user started runs first; busyChanged brings us back.
    if (isBusy()) {
        m_runWaiting = true;
        return;
    }
    while (!m_run.empty()) {
        const RunRow next = m_run.front();
        m_run.pop_front();
        m_runTitle = next.title;
        try {
            startCopy(next.id, next.title, next.file);
            updateTransport();
            updateActions();
            return;
        } catch (const db::Error& e) {
            m_runSkipped << ui::errorMessage(e);
        }
    }
    endRun(true);
}

// A row of the run could not play: named at the end, and the next one starts.
void TfrmSonacrate::skipInRun(const QString& why) {
    m_runSkipped << tr("%1: %2").arg(m_runTitle, why);
    playNextInRun();
}

void TfrmSonacrate::endRun(bool through) {
    if (!m_runActive) return;
    m_runActive = m_runWaiting = false;
    m_run.clear();
    m_runTitle.clear();
    const QStringList skipped = std::exchange(m_runSkipped, {});
    updateTransport();
    updateActions();
    if (through && !skipped.isEmpty())
        ui::showErrorBox(tr("%1 of %2 files were not played:").arg(skipped.size()).arg(m_runSize),
                         skipped.join(QLatin1Char('\n')));
}

void TfrmSonacrate::playerFailed(const QString& message) {
    if (m_runActive)
        skipInRun(message);
    else
        ui::showErrorBox(message);
}

void TfrmSonacrate::togglePause() {
    if (!m_player || !m_player->isPlaying()) return;
    if (m_player->isPaused())
        m_player->resume();
    else
        m_player->pause();
}

void TfrmSonacrate::updateTransport() {
    const bool playing = m_player && m_player->isPlaying();
    // Between two rows of a run the row stays, naming the one on its way.
    transport->setVisible(playing || m_runActive);
    if (transport->isHidden()) return;
    const QString title = playing ? dsMP3.titleOf(m_player->playingRow()) : m_runTitle;
    lblPlaying->setText(
        lblPlaying->fontMetrics().elidedText(title, Qt::ElideRight, lblPlaying->width()));
    lblPlaying->setToolTip(title);
    const qint64 length = playing ? m_player->duration() : 0;
    {
        const QScopedValueRollback follow(m_settingSlider, true);
        slPosition->setRange(0, int(std::min<qint64>(length, INT_MAX)));
        if (!slPosition->isSliderDown())
            slPosition->setValue(playing ? int(m_player->position()) : 0);
    }
    slPosition->setEnabled(length > 0);
    showTime(slPosition->value());
}

void TfrmSonacrate::showTime(qint64 position) {
    const qint64 length = m_player ? m_player->duration() : 0;
    lblTime->setText(length > 0
                         ? QStringLiteral("%1 / %2").arg(clockText(position), clockText(length))
                         : clockText(position));
}

ui::Player* TfrmSonacrate::player() {
    // Made on first use: a window that never plays loads no media back end and asks no sound
    // server for anything.
    if (!m_player) {
        m_player = new ui::Player(this);
        connect(m_player, &ui::Player::playingRowChanged, IB_LookupList1,
                &ui::TitleList::showPlaying);
        connect(m_player, &ui::Player::playingRowChanged, this, &TfrmSonacrate::updateActions);
        connect(m_player, &ui::Player::playingRowChanged, this, &TfrmSonacrate::updateTransport);
        connect(m_player, &ui::Player::pausedChanged, this, &TfrmSonacrate::updateActions);
        connect(m_player, &ui::Player::durationChanged, this, &TfrmSonacrate::updateTransport);
        connect(m_player, &ui::Player::positionChanged, this, [this](qint64 ms) {
            if (slPosition->isSliderDown()) return;
            const QScopedValueRollback follow(m_settingSlider, true);
            slPosition->setValue(int(std::min<qint64>(ms, INT_MAX)));
            showTime(ms);
        });
        connect(m_player, &ui::Player::failed, this, &TfrmSonacrate::playerFailed);
        // The playing row's sign greys while the playback waits for its copy.
        const auto showLoading = [this] {
            dsMP3.setPlayingLoads(m_player->isPlaying() && m_player->isLoading());
        };
        connect(m_player, &ui::Player::loadingChanged, this, showLoading);
        connect(m_player, &ui::Player::playingRowChanged, this, showLoading);
        connect(m_player, &ui::Player::ended, this, [this] { playNextInRun(); });
    }
    return m_player;
}

void TfrmSonacrate::stopPlaying() {
    endRun(false);
    if (m_player) m_player->stop();
    updateTransport();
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
        m_jobs.rollback();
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
        const auto kind = m_jobs.busyKind();
        // During a store or save the button reads "Cancel" and stops it; one that still waits
        // (behind an open the engine has not answered) never starts.
        if (m_jobs.dropWaiting()) return;
        if (kind && *kind != ui::JobKind::Commit) m_jobs.requestStop();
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
    m_jobs.commit();
    updateActions();
}

void TfrmSonacrate::showProgress(qint64 done, qint64 total, int file, const QStringList& files) {
    const auto kind = m_jobs.busyKind();
    if ((kind == ui::JobKind::Drop || kind == ui::JobKind::Export) && file >= 0 &&
        file < files.size()) {
        // "%" in a name would be taken for a placeholder.
        QString name = kind == ui::JobKind::Drop ? QFileInfo(files[file]).fileName() : files[file];
        pbProgress->setFormat(name.replace(QLatin1Char('%'), QLatin1String("%%")) +
                              QLatin1String("  %p%"));
    }
    // Until the job knows its size (or for an empty file) there is nothing to show yet.
    pbProgress->setValue(total > 0 ? int(done * 1000 / total) : 0);
    pbProgress->show();
}

void TfrmSonacrate::listArrived(const ui::JobResult& result) {
    using ui::JobKind;
    if (result.kind == JobKind::Open) {
        m_slowOpen.stop();
        QApplication::restoreOverrideCursor();
    }
    // The list itself is fed by ui::feedList; a fetch's failure it reports itself.
    if (result.kind == JobKind::Fetch) return;
    if (result.kind == JobKind::Filter && result.outcome == db::Outcome::Cancelled) return;
    IB_LookupList1->setStatus({});
    if (result.failure) {
        // Closing the error box activates the window again; that activation must not fail
        // again at once. The one after it retries.
        if (result.kind == JobKind::Open) {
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
                ui::showErrorBox(ui::databaseInUseMessage(name, result.holder));
                return;
            }
        }
        ui::guarded([&] { std::rethrow_exception(result.failure); });
        return;
    }
    if (result.kind == JobKind::Open) m_heldElsewhere = false;
    if (std::exchange(m_preloadPending, false)) QTimer::singleShot(100, this, [this] { player(); });
    if (!m_filter.isEmpty()) {
        if (dsMP3.rowCount() == 0)
            IB_LookupList1->setStatus(tr("No title contains “%1”.").arg(m_filter));
        // The count follows the rows it describes.
        if (!m_jobs.has(JobKind::Filter)) m_jobs.count(m_filter);
    }
    if (dsMP3.currentRow() >= 0)
        IB_LookupList1->selectionModel()->setCurrentIndex(dsMP3.index(dsMP3.currentRow(), 0),
                                                          QItemSelectionModel::NoUpdate);
}

void TfrmSonacrate::connectionLost(const ui::JobResult& result) {
    using ui::JobKind;
    if (result.kind == JobKind::Open) {
        m_slowOpen.stop();
        QApplication::restoreOverrideCursor();
        IB_LookupList1->setStatus({});
    }
    if (result.kind == JobKind::Commit) QApplication::restoreOverrideCursor();
    stopPlaying();
    LostChanges lost = takeChanges(result);
    dsMP3.clear();
    if (result.kind == JobKind::Commit && result.commitSent) {
        // The server may have committed before the link went: nothing is said until it tells.
        m_lostAtCommit = std::move(lost);
        FormActivate();
        m_jobs.reckon();
        return;
    }
    if (lost.stores == 0 && lost.deletes == 0 && lost.renames == 0) {
        ui::guarded([&] { std::rethrow_exception(result.failure); });
        FormActivate();
        return;
    }
    // Connects afresh and reads the list again before the files go again, if asked.
    reportLost(lost, db::CommitState::NotCommitted, false);
}

TfrmSonacrate::LostChanges TfrmSonacrate::takeChanges(const ui::JobResult& result) {
    using ui::JobKind;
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
        lost.details << tr("%1 (deleted)").arg(title);
    lost.details << renamed;
    if (result.kind == JobKind::Store || result.kind == JobKind::Drop) {
        const int from = result.kind == JobKind::Drop ? std::max(result.stored, 0) : 0;
        for (int i = from; i < result.files.size(); ++i) {
            lost.again << result.files[i];
            lost.details << tr("%1 (being stored)").arg(QFileInfo(result.files[i]).fileName());
        }
    }
    m_stored = m_deleted = m_renamed = 0;
    return lost;
}

void TfrmSonacrate::reportLost(const LostChanges& lost, db::CommitState state, bool asked) {
    // "this stored file was", "these 2 deletions were", "these 2 stored files, 1 deletion
    // and 1 rename were".
    const std::pair<int, std::pair<QString, QString>> kinds[] = {
        {lost.stores, {tr("stored file"), tr("stored files")}},
        {lost.deletes, {tr("deletion"), tr("deletions")}},
        {lost.renames, {tr("rename"), tr("renames")}}};
    QStringList parts;
    QString what;
    for (const auto& [count, names] : kinds) {
        if (count == 0) continue;
        parts << QStringLiteral("%1 %2").arg(count).arg(count == 1 ? names.first : names.second);
        what = count == 1 ? tr("this %1 was").arg(names.first)
                          : tr("these %1 %2 were").arg(count).arg(names.second);
    }
    if (parts.size() > 1) {
        const QString last = parts.takeLast();
        what = tr("these %1 and %2 were").arg(parts.join(QLatin1String(", ")), last);
    }
    const QString details = lost.details.join(QLatin1Char('\n'));
    switch (state) {
    case db::CommitState::Committed:
        ui::showErrorBox(
            tr("The connection to the server was lost after the commit; %1 kept:").arg(what),
            details);
        break;
    case db::CommitState::NotCommitted:
        ui::showErrorBox(tr("The connection to the server was lost; %1 not kept:").arg(what),
                         details);
        break;
    case db::CommitState::Unknown:
        ui::showErrorBox(tr("The connection to the server was lost during the commit; whether %1 "
                            "kept cannot be told:")
                             .arg(what),
                         details);
        break;
    }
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

void TfrmSonacrate::jobFinished(const ui::JobResult& result) {
    using ui::JobKind;
    updateActions();
    // After a signal the program ends without a word; what the job did rolls back.
    if (ui::caughtSignal()) return;
    if (result.kind == JobKind::Reckon) {
        // A failure here leaves it unknown, which is what the box says; the open before it has
        // told why the server could not be asked.
        if (auto lost = std::exchange(m_lostAtCommit, std::nullopt))
            reportLost(*lost, result.failure ? db::CommitState::Unknown : result.commitState, true);
        updateActions();
        return;
    }
    if (result.connectionLost) {
        connectionLost(result);
        updateActions();
        return;
    }
    switch (result.kind) {
    case JobKind::Open:
    case JobKind::Fetch:
    case JobKind::Refresh:
    case JobKind::Filter:
        listArrived(result);
        break;
    case JobKind::Count:
        // A count of an older filter says nothing of the list now shown.
        if (!result.failure && result.outcome == db::Outcome::Finished &&
            result.filter == m_filter && result.size)
            lblMatches->setText(*result.size == 1 ? tr("1 title matches")
                                                  : tr("%L1 titles match").arg(*result.size));
        break;
    case JobKind::Settle:
        // Rows committed by parts that waited show now.
        if (!result.failure && result.settled > 0) refreshHeld();
        break;
    case JobKind::Size:
    case JobKind::Reckon:
        break;
    case JobKind::Store:
    case JobKind::Drop: {
        m_stored += std::max(result.stored, 0);
        // The files now held by the transaction, to offer again should it be lost.
        m_storedPaths << result.storedFiles;
        if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
        if (result.failure) {
            ui::guarded([&] { std::rethrow_exception(result.failure); });
            if (result.kind == JobKind::Store) break;
        }
        if (result.stored > 0 || result.kind == JobKind::Drop) refreshHeld();
        if (result.kind == JobKind::Drop && !result.failures.empty() &&
            result.outcome == db::Outcome::Finished) {
            // A folder that could not be listed counts as one.
            const int tried = int(result.files.size()) + result.unlisted;
            QStringList lines;
            for (const db::StoreFailure& f : result.failures)
                lines << ui::failureLine(f);
            ui::showErrorBox(
                tr("%1 of %2 files were not stored:").arg(result.failures.size()).arg(tried),
                lines.join(QLatin1Char('\n')));
        }
        break;
    }
    case JobKind::Save:
        if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
        if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
        break;
    case JobKind::Export:
        if (result.outcome == db::Outcome::Cancelled) m_cancelledAt.start();
        if (result.failure) {
            ui::guarded([&] { std::rethrow_exception(result.failure); });
        } else if (!result.failures.empty() && result.outcome == db::Outcome::Finished) {
            QStringList lines;
            for (const db::StoreFailure& f : result.failures)
                lines << ui::failureLine(f);
            ui::showErrorBox(tr("%1 of %2 files were not saved:")
                                 .arg(result.failures.size())
                                 .arg(result.files.size()),
                             lines.join(QLatin1Char('\n')));
        }
        break;
    case JobKind::CopyToPlay:
        // The player already plays the copy, and stops on its own when it failed; the copy is
        // its to remove. In a run the row is skipped and the next one plays, unless another
        // row plays already.
        if (!result.failure) break;
        if (m_runActive &&
            (!m_player || !m_player->isPlaying() || m_player->playingRow() == result.id)) {
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                skipInRun(ui::errorMessage(e));
            } catch (const std::exception& e) {
                skipInRun(QString::fromUtf8(e.what()));
            }
        } else {
            ui::guarded([&] { std::rethrow_exception(result.failure); });
        }
        break;
    case JobKind::Delete:
        if (!result.failure) {
            m_deleted += int(result.ids.size());
            for (int row : dsMP3.rowsOf(result.ids))
                m_deletedTitles << (row >= 0 ? dsMP3.rows().title(row) : QString());
            break;
        }
        ui::guarded([&] {
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                if (!e.isConflict() || result.failedId == 0) throw;
                const QString title = dsMP3.titleOf(result.failedId);
                throw db::Error(
                    result.ids.size() == 1
                        ? tr("%1 was not deleted: another desktop changed or deleted it").arg(title)
                        : tr("Nothing was deleted: %1 was changed or deleted by another desktop")
                              .arg(title));
            }
        });
        break;
    case JobKind::Rename:
        // One that waited behind another and was dropped did nothing.
        if (result.outcome == db::Outcome::Cancelled) break;
        if (!result.failure) {
            ++m_renamed;
            m_renamedTitles << tr("%1 (renamed to %2)").arg(dsMP3.titleOf(result.id), result.title);
            break;
        }
        ui::guarded([&] {
            try {
                std::rethrow_exception(result.failure);
            } catch (const db::Error& e) {
                if (!e.isConflict() && e.kind() != db::Error::Kind::NoSuchRow) throw;
                throw db::Error(tr("%1 was not renamed: another desktop changed or deleted it")
                                    .arg(dsMP3.titleOf(result.id)));
            }
        });
        break;
    case JobKind::Commit:
        QApplication::restoreOverrideCursor();
        // A failed commit leaves the window open; its next activation opens the list again.
        if (result.failure) {
            ui::guarded([&] { std::rethrow_exception(result.failure); });
            return;
        }
        forgetChanges();
        if (result.waitingFiles > 0) {
            const QString name = QCoreApplication::applicationName();
            ui::showErrorBox(
                result.waitingFiles == 1
                    ? tr("The stored file was committed; the server went away before it could be "
                         "made visible. It appears when %1 next opens this database.")
                          .arg(name)
                    : tr("The %1 stored files were committed; the server went away before they "
                         "could be made visible. They appear when %2 next opens this database.")
                          .arg(result.waitingFiles)
                          .arg(name));
            m_closingStatus = 1;
        }
        m_closingByButton = true;
        close();
        m_closingByButton = false;
        break;
    case JobKind::Rollback:
        if (result.failure) ui::guarded([&] { std::rethrow_exception(result.failure); });
        break;
    }
    updateActions();
}

void TfrmSonacrate::btn_TestItClick() {
    if (isBusy()) return;
    stopPlaying();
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
    m_jobs.store(path);
}

void TfrmSonacrate::bbSaveClick() {
    // A save started during another job would wait on it.
    if (isBusy()) return;
    const std::optional<qint64> id = dsMP3.currentId();
    const QString title = id ? dsMP3.titleOf(*id) : QString();
    const QString path = chooseFileToSave(suggestedName(title));
    if (path.isEmpty()) return;
    stopPlaying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.save(id.value_or(0), id ? dsMP3.fileOf(*id) : std::nullopt, path, title);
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
    stopPlaying();
    btn_Cancel->setFocus();
    m_jobs.progressDelayMs = progressDelayMs;
    m_jobs.exportFiles(items, titles, policy);
}
