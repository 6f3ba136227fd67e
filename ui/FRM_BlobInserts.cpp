#include "ui/FRM_BlobInserts.h"

#include "db/Blob.h"
#include "db/Error.h"
#include "ui/Feedback.h"
#include "ui/Glyphs.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

using db::Error;
namespace row = db::storedfile;

// Bytes per step of a store or save: one BLOB segment. With forced writes a step costs a few
// synchronous page writes, so small steps keep the window's pauses short.
constexpr qint64 kChunk = db::BlobWriter::maxSegment;
constexpr int kEventIntervalMs = 15; // how often a long store or save lets the window breathe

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

// The system's reason for the last failed call, as "No space left on device".
QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of data to fd, retrying short writes; false with errno set on failure.
bool writeAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, data, size_t(length));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        length -= done;
    }
    return true;
}

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

TfrmSonacrate::TfrmSonacrate(const db::Settings& settings, QWidget* parent)
    : QWidget(parent), IB_Transaction(IB_Connection1), IB_Script1(IB_Connection1, IB_Transaction),
      qmp3(IB_Transaction), dsMP3(qmp3, QLatin1String(row::title)) {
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
        return QMessageBox::question(this, QCoreApplication::applicationName(),
                                     tr("Keep the files stored since the program started?"),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                     QMessageBox::Yes);
    };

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
}

void TfrmSonacrate::FormActivate() {
    if (qmp3.isOpen()) return;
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
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

bool TfrmSonacrate::FormCloseQuery() {
    // A store or save holds the transaction: the window manager's close must wait for it.
    if (m_busy) {
        ui::beep();
        return false;
    }
    // After a signal nobody is there to answer; the transaction rolls back as the window goes.
    if (m_closingByButton || !IB_Transaction.hasChanges() || ui::caughtSignal()) return true;
    // Files stored since the last commit are not thrown away without asking.
    const QMessageBox::StandardButton answer = askKeepFiles();
    if (ui::caughtSignal()) return true;
    switch (answer) {
    case QMessageBox::Yes: {
        bool committed = false;
        ui::guarded([&] {
            IB_Transaction.commit();
            committed = true;
        });
        return committed;
    }
    case QMessageBox::No:
        ui::guarded([this] { IB_Transaction.rollback(); });
        return true;
    default:
        return false;
    }
}

void TfrmSonacrate::endBySignal(int) {
    // Whatever runs is cancelled and nothing is committed; the window's components roll back
    // and detach as the program ends.
    m_cancelRequested = true;
    QCoreApplication::exit(ui::exitStatus(0));
}

void TfrmSonacrate::btn_CancelClick() {
    if (m_busy) {
        // During a store or save the button reads "Cancel" and stops it.
        m_cancelRequested = true;
        return;
    }
    // The second click of a double click on "Cancel" must not commit and quit.
    if (m_cancelledAt.isValid() && m_cancelledAt.elapsed() < QApplication::doubleClickInterval())
        return;
    IB_Transaction.commit();
    m_closingByButton = true;
    close();
    m_closingByButton = false;
}

void TfrmSonacrate::enterBusy() {
    m_busy = true;
    m_cancelRequested = false;
    btn_Cancel->setFocus();
    btn_Cancel->setText(QStringLiteral("Cancel"));
    btn_TestIt->setEnabled(false);
}

void TfrmSonacrate::leaveBusy() {
    m_busy = false;
    btn_TestIt->setEnabled(true);
    btn_Cancel->setText(QStringLiteral("Close"));
    pbProgress->hide();
}

void TfrmSonacrate::showProgress(qint64 done, qint64 total) {
    pbProgress->setValue(total > 0 ? int(done * 1000 / total) : 1000);
    pbProgress->show();
}

void TfrmSonacrate::btn_TestItClick() {
    if (m_busy) return;
    enterBusy();
    auto leave = qScopeGuard([this] { leaveBusy(); });
    const QString path = chooseFileToStore();
    if (path.isEmpty()) return;
    const bool stored = storeFile(path);
    leave.dismiss();
    leaveBusy();
    if (stored)
        qmp3.refresh();
    else
        m_cancelledAt.start();
}

bool TfrmSonacrate::storeFile(const QString& path) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    qmp3.insert();
    // A store that does not finish leaves no row behind, pending or posted.
    auto discard = qScopeGuard([this] { qmp3.cancelInsert(); });
    qmp3.setValue(qmp3.columnIndex(QLatin1String(row::id)), 1);
    qmp3.setValue(qmp3.columnIndex(QLatin1String(row::title)), name);

    // Only regular files: a FIFO would block the window, a folder or device has no content.
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot open file %1").arg(name));
    if (IB_Connection1.isDatabaseFile(path))
        throw Error(
            QStringLiteral("Cannot store %1: it is the database that holds the stored files")
                .arg(name));
    const qint64 size = file.size();
    const qint64 limit = db::BlobWriter::maxLength(IB_Connection1.pageSize());
    if (size > limit)
        throw Error(QStringLiteral("File %1 is too large: a stored file holds at most %2 bytes")
                        .arg(name, QString::number(limit)));

    db::BlobWriter blob(IB_Transaction);
    QByteArray buffer(int(std::min(kChunk, std::max<qint64>(size, 1))), Qt::Uninitialized);
    QElapsedTimer clock;
    clock.start();
    qint64 lastEvents = 0;
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0)
            throw Error(QStringLiteral("Cannot read file %1: %2").arg(name, file.errorString()));
        if (got == 0) break;
        blob.write(buffer.constData(), got);
        if (blob.written() > size) break;
        if (clock.elapsed() - lastEvents >= kEventIntervalMs) {
            lastEvents = clock.elapsed();
            if (lastEvents >= progressDelayMs) showProgress(blob.written(), size);
            QCoreApplication::processEvents();
            if (m_cancelRequested) return false;
        }
    }
    if (m_cancelRequested) return false;
    if (blob.written() != size)
        throw Error(QStringLiteral("File %1 changed while it was read").arg(name));
    if (const auto id = blob.close())
        qmp3.setValue(qmp3.columnIndex(QLatin1String(row::file)), *id);
    qmp3.post();
    discard.dismiss();
    QCoreApplication::processEvents();
    return true;
}

void TfrmSonacrate::bbSaveClick() {
    // A save started from inside a running store would nest a second long operation in it.
    if (m_busy) return;
    const int titleColumn = qmp3.columnIndex(QLatin1String(row::title));
    const QString title = titleColumn >= 0 ? qmp3.currentValue(titleColumn).toString() : QString();
    const QString path = chooseFileToSave(suggestedName(title));
    if (path.isEmpty()) return;
    // Replacing the open database would destroy every stored file.
    if (IB_Connection1.isDatabaseFile(path))
        throw Error(
            QStringLiteral("Cannot save over %1: it is the database that holds the stored files")
                .arg(path));
    enterBusy();
    auto leave = qScopeGuard([this] { leaveBusy(); });
    if (!saveFile(path)) m_cancelledAt.start();
}

bool TfrmSonacrate::saveFile(const QString& path) {
    const int fileColumn = qmp3.columnIndex(QLatin1String(row::file));
    const QVariant id = fileColumn >= 0 ? qmp3.currentValue(fileColumn) : QVariant();
    // Open the BLOB first: a database error must not touch the file.
    std::optional<db::BlobReader> blob;
    if (!id.isNull()) blob.emplace(IB_Transaction, id.toULongLong());
    const qint64 total = blob ? blob->totalLength() : 0;

    // Written beside the target and renamed over it only when complete; a save that does not
    // finish leaves the target as it was and no temporary behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Cannot create file %1").arg(path));
    // Written past Qt's buffer so that a failure keeps the system's reason.
    const int fd = file.handle();
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    QElapsedTimer clock;
    clock.start();
    qint64 done = 0, lastEvents = 0;
    while (blob && !blob->atEnd()) {
        const qint64 got = blob->read(buffer.data(), buffer.size());
        if (!writeAll(fd, buffer.constData(), got))
            throw Error(QStringLiteral("Cannot write file %1: %2").arg(path, systemReason(errno)));
        done += got;
        if (clock.elapsed() - lastEvents >= kEventIntervalMs) {
            lastEvents = clock.elapsed();
            if (lastEvents >= progressDelayMs) showProgress(done, total);
            QCoreApplication::processEvents();
            if (m_cancelRequested) return false;
        }
    }
    if (m_cancelRequested) return false;
    errno = 0;
    if (!file.commit())
        throw Error(QStringLiteral("Cannot write file %1: %2")
                        .arg(path, errno ? systemReason(errno) : file.errorString()));
    return true;
}
