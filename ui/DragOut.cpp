/*
 * Turns a drag of list rows into a drag of real files. The constructor hooks the list's drag
 * request and its viewport's mouse events, and sweeps folders of dead processes. start() exports
 * the rows into a new pid-named folder; copiesEnded() checks the result and defers runDrag(),
 * which hands the files' URLs to a QDrag.
 */
#include "ui/DragOut.h"

#include "db/FileNames.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Feedback.h"
#include "ui/HandOff.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace ui {

namespace {

// Whether the process that made a drag's folder ("<pid>-…") is gone.
bool ownerGone(const QString& name) {
    bool ok = false;
    // The pid before the first dash, e.g. 1234-aB3xYz gives 1234; a name without a number counts
    // as alive.
    const qint64 pid = name.section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
    // Signal 0 only probes; only ESRCH proves the process gone, so another user's process (EPERM)
    // is left alone.
    return ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

QString DragOut::dragsFolder() {
    const QString base = userFolder();
    return base.isEmpty() ? base : base + QStringLiteral("/drags");
}

DragOut::DragOut(TfrmSonacrate& window) : QObject(&window), m_window(window) {
    TitleList* list = window.IB_LookupList1;
    connect(list, &TitleList::dragRequested, this, &DragOut::start);
    list->viewport()->installEventFilter(this);
    // What an earlier program left when it died: its target had it copied long since.
    const QDir drags(dragsFolder());
    if (dragsFolder().isEmpty() || !drags.exists()) return;
    // Only folders whose pid no longer runs go; another running instance keeps its own.
    for (const QString& name : drags.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (ownerGone(name)) QDir(drags.filePath(name)).removeRecursively();
}

DragOut::~DragOut() {
    // The window has waited for its jobs by now: no export still writes here.
    removeFolder(m_dropped);
    removeFolder(m_folder);
}

// Takes the member itself so it is emptied, making a repeated call for the same folder do nothing.
void DragOut::removeFolder(QString& folder) {
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
    folder.clear();
}

bool DragOut::eventFilter(QObject* watched, QEvent* event) {
    // Let go before the copies were ready: there is nothing to drag them with.
    if (m_preparing && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !m_released) {
        // Set once, so a second release does not cancel again; runDrag also reads it to refuse the
        // drag.
        m_released = true;
        m_window.btn_CancelClick();
    }
    return QObject::eventFilter(watched, event);
}

void DragOut::start(const std::vector<qint64>& ids) {
    // A drag while a job runs or a dialog chooses, while copies are being prepared, or of no rows
    // only beeps.
    if (m_window.isBusy() || m_preparing || ids.empty()) {
        beep();
        return;
    }
    const QString root = dragsFolder();
    // The root is made and narrowed to owner-only on each drag; any failure ends the drag with a
    // box.
    if (root.isEmpty() || !QDir().mkpath(root) ||
        !QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        showErrorBox(tr("There is no private folder for the dragged files: %1").arg(root));
        return;
    }
    // The last drop's target has had its time to copy.
    removeFolder(m_dropped);
    // The pid prefix is what ownerGone reads later; QTemporaryDir fills the six X with random
    // characters.
    QTemporaryDir made(root + QLatin1Char('/') +
                       QString::number(QCoreApplication::applicationPid()) +
                       QStringLiteral("-XXXXXX"));
    if (!made.isValid()) {
        showErrorBox(tr("Cannot make a folder for the dragged files in %1: %2")
                         .arg(root, made.errorString()));
        return;
    }
    made.setAutoRemove(false);
    m_folder = made.path();

    const TitleModel& model = m_window.dsMP3;
    std::vector<std::pair<qint64, QString>> rows;
    std::vector<std::optional<db::BlobId>> files;
    // One row per id, negative for an id the list does not show; such an id gets an empty title
    // and no file.
    const std::vector<int> shown = model.rowsOf(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        const int row = shown[i];
        rows.emplace_back(ids[i], row >= 0 ? model.rows().title(row) : QString());
        files.push_back(row >= 0 ? model.rows().file(row) : std::nullopt);
    }
    const QStringList names = db::exportNames(rows);
    const QDir target(m_folder);
    std::vector<db::ExportItem> items;
    QStringList titles;
    m_urls.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        const QString path = target.filePath(names[qsizetype(i)]);
        items.push_back({rows[i].first, files[i], path});
        titles << (rows[i].second.isEmpty() ? names[qsizetype(i)] : rows[i].second);
        m_urls << QUrl::fromLocalFile(path);
    }
    m_preparing = true;
    m_released = false;
    m_window.stopPlayingWhileCopying();
    JobController& jobs = m_window.jobs();
    jobs.progressDelayMs = m_window.progressDelayMs;
    jobs.start(std::make_unique<ExportJob>(std::move(items), titles, db::ExistingPolicy::Replace),
               this, [this](const ExportResult& result) { copiesEnded(result); });
}

void DragOut::copiesEnded(const ExportResult& result) {
    m_preparing = false;
    // Any failure, lost connection, stop or single file not written discards every copy.
    const bool ready = !result.failure && !result.connectionLost &&
                       result.outcome == db::Outcome::Finished && result.failures.empty();
    if (!ready || caughtSignal()) {
        removeFolder(m_folder);
        // After a signal or a lost connection the drag ends without a word.
        if (caughtSignal() || result.connectionLost) return;
        if (result.failure)
            guarded([&] { std::rethrow_exception(result.failure); });
        else if (const auto report = notSavedReport(result))
            showErrorBox(report->message, report->details);
        return;
    }
    // Out of the job's end, which the controller is still announcing.
    QTimer::singleShot(0, this, &DragOut::runDrag);
}

void DragOut::runDrag() {
    // The filter saw the release, or the button went up outside the viewport; either way nothing
    // is held to drag.
    if (m_released || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        removeFolder(m_folder);
        qCInfo(lcFiles, "the button went up before the copies were ready");
        return;
    }
    auto* drag = new QDrag(m_window.IB_LookupList1);
    auto* data = new QMimeData;
    data->setUrls(m_urls);
    drag->setMimeData(data);
    qCInfo(lcFiles, "drag of %d files ready", int(m_urls.size()));
    const Qt::DropAction action = drag->exec(Qt::CopyAction, Qt::CopyAction);
    if (action == Qt::IgnoreAction) {
        removeFolder(m_folder);
        qCInfo(lcFiles, "drag ended without a drop");
    } else {
        qCInfo(lcFiles, "drag dropped");
        // After a drop the folder becomes m_dropped, and m_folder is emptied so a later
        // removeFolder(m_folder) leaves the target's files.
        m_dropped = std::exchange(m_folder, {});
    }
}

} // namespace ui
