#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace ui {

// The window's file dialogs and questions, modal over it; each next dialog opens where the last
// one chose.
class Dialogs {
public:
    explicit Dialogs(QWidget* parent) : m_parent(parent) {}

    // The file chosen to open or to save (suggested preset), or empty for cancel.
    QString chooseFile(QFileDialog::AcceptMode mode, const QString& suggested);
    // The folder chosen for an export, or empty for cancel.
    QString chooseFolder();
    // Yes replaces the files of these names already there, No skips them, Cancel exports none.
    QMessageBox::StandardButton askReplace(int existing);
    QMessageBox::StandardButton askKeepFiles(const QString& question);
    QMessageBox::StandardButton askDelete(int count);
    // A row's new title, with the current one preset; nothing for cancel.
    std::optional<QString> askTitle(const QString& current);
    QMessageBox::StandardButton askStoreAgain(const QStringList& paths,
                                              QMessageBox::StandardButton preset);
    // A backup's file to write; the backup file to restore; the new database's name with a
    // suggestion: a local path, or on a server (local false) a path there, typed. Empty for
    // cancel.
    QString chooseBackupFile();
    QString chooseBackupToRestore();
    QString chooseNewDatabase(const QString& suggested, bool local);

private:
    QWidget* m_parent;
    QString m_lastFolder;
};

} // namespace ui
