/*
 * Builds each modal dialog over m_parent when asked and returns the choice, empty or nullopt on
 * cancel. The file, folder and backup choosers keep the folder chosen in m_lastFolder, so the next
 * of them opens there; the questions return the clicked StandardButton. Every text is looked up in
 * the form's translation context.
 */
#include "ui/Dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QPushButton>

namespace ui {

namespace {
// Dialogs is no QObject and has no tr() of its own; this one translates in the form's context, so
// its strings share that catalogue.
QString tr(const char* text) {
    return QCoreApplication::translate("TfrmSonacrate", text);
}
} // namespace

// Each dialog is made when it is shown and gone when it closes: a dialog kept and shown again
// can leave its completion popup on screen, and its name field holds the previous choice.
QString Dialogs::chooseFile(QFileDialog::AcceptMode mode, const QString& suggested) {
    QFileDialog dialog(m_parent);
    const bool open = mode == QFileDialog::AcceptOpen;
    dialog.setObjectName(open ? QStringLiteral("odMP3") : QStringLiteral("sdMP3"));
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (open) {
        // Shown as "*.*", "*.mp3", "*.wav"; the first lists every file, dots or not.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilters({QStringLiteral("*.* (*)"), QStringLiteral("*.mp3 (*.mp3)"),
                               QStringLiteral("*.wav (*.wav)")});
        // With AnyFile the open dialog also takes a typed name; one typed without a suffix gets
        // wav, e.g. song becomes song.wav.
        dialog.setDefaultSuffix(QStringLiteral("wav"));
    } else {
        // Picking an existing file to save over returns it without a confirmation box.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    // Before a first choice the dialog opens in its own default folder.
    if (!m_lastFolder.isEmpty()) dialog.setDirectory(m_lastFolder);
    dialog.selectFile(suggested);
    // Cancel, or an accept with nothing selected, gives an empty string and leaves m_lastFolder as
    // it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    const QString chosen = dialog.selectedFiles().constFirst();
    // The absolute folder of the file, so the next chooser of any kind starts beside it.
    m_lastFolder = QFileInfo(chosen).absolutePath();
    return chosen;
}

QString Dialogs::chooseFolder() {
    const QString chosen = QFileDialog::getExistingDirectory(
        m_parent, tr("Save marked rows to a folder"), m_lastFolder);
    // A cancelled folder dialog returns an empty string and keeps the last folder.
    if (!chosen.isEmpty()) m_lastFolder = chosen;
    return chosen;
}

QMessageBox::StandardButton Dialogs::askReplace(int existing) {
    // An existing count of 1 takes the singular text, any other count the plural, e.g. 3 reads "3
    // files of these names".
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                    existing == 1
                        ? tr("1 file of these names is in the folder already.")
                        : tr("%1 files of these names are in the folder already.").arg(existing),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, m_parent);
    box.button(QMessageBox::Yes)->setText(tr("Replace"));
    box.button(QMessageBox::No)->setText(tr("Skip existing"));
    // Cancel is the default, so Enter alone exports nothing; Replace and Skip existing are the
    // relabelled Yes and No.
    box.setDefaultButton(QMessageBox::Cancel);
    return QMessageBox::StandardButton(box.exec());
}

QMessageBox::StandardButton Dialogs::askKeepFiles(const QString& question) {
    // Yes is preset, so Enter keeps the changes; the caller writes the question.
    return QMessageBox::question(m_parent, QCoreApplication::applicationName(), question,
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                 QMessageBox::Yes);
}

QMessageBox::StandardButton Dialogs::askDelete(int count) {
    const QString text =
        count == 1 ? tr("Delete 1 stored file?") : tr("Delete %1 stored files?").arg(count);
    // No is preset: Enter alone never deletes.
    return QMessageBox::question(m_parent, QCoreApplication::applicationName(), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
}

std::optional<QString> Dialogs::askTitle(const QString& current) {
    bool ok = false;
    const QString title = QInputDialog::getText(m_parent, QCoreApplication::applicationName(),
                                                tr("New title:"), QLineEdit::Normal, current, &ok);
    // Only cancel gives nullopt; an accepted empty or unchanged title is returned for the caller
    // to judge.
    if (!ok) return std::nullopt;
    return title;
}

QMessageBox::StandardButton Dialogs::askStoreAgain(const QStringList& paths,
                                                   QMessageBox::StandardButton preset) {
    // One path shows its file name, e.g. /music/a.mp3 as a.mp3; any other number of paths shows
    // the count.
    const QString text = paths.size() == 1
                             ? tr("Store %1 again from disk?").arg(QFileInfo(paths[0]).fileName())
                             : tr("Store these %1 files again from disk?").arg(paths.size());
    return QMessageBox::question(m_parent, QCoreApplication::applicationName(), text,
                                 QMessageBox::Yes | QMessageBox::No, preset);
}

QString Dialogs::chooseBackupFile() {
    const QString chosen =
        QFileDialog::getSaveFileName(m_parent, tr("Back up the database"),
                                     QDir(m_lastFolder).filePath(QStringLiteral("blobinserts.fbk")),
                                     tr("Firebird backups (*.fbk);;All files (*)"));
    if (!chosen.isEmpty()) m_lastFolder = QFileInfo(chosen).path();
    return chosen;
}

QString Dialogs::chooseBackupToRestore() {
    const QString chosen =
        QFileDialog::getOpenFileName(m_parent, tr("Restore a backup"), m_lastFolder,
                                     tr("Firebird backups (*.fbk);;All files (*)"));
    if (!chosen.isEmpty()) m_lastFolder = QFileInfo(chosen).path();
    return chosen;
}

// The caller passes local as true when no server is set; neither branch records a folder, and a
// cancel gives an empty string.
QString Dialogs::chooseNewDatabase(const QString& suggested, bool local) {
    // A server's files are not this computer's to browse: its path is typed.
    if (!local)
        return QInputDialog::getText(m_parent, tr("Restore a backup"),
                                     tr("The new database's path on the server:"),
                                     QLineEdit::Normal, suggested);
    // The dialog's own overwrite question would promise what a restore never does.
    return QFileDialog::getSaveFileName(m_parent, tr("The new database"), suggested,
                                        tr("Firebird databases (*.fdb *.gdb);;All files (*)"),
                                        nullptr, QFileDialog::DontConfirmOverwrite);
}

} // namespace ui
