#pragma once

#include "db/Error.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

namespace db {
struct StoreFailure;
enum class CommitState;
} // namespace db

namespace ui {

struct CountResult;
struct DropResult;
struct StoreResult;
struct VerifyResult;
struct ExportResult;
struct DeleteResult;
struct RenameResult;
struct CommitResult;

// The error box text: a full stop is added when the last character sorts after ".".
QString errorBoxText(const QString& message);
// An engine error as the box shows it: "ISC ERROR CODE:<n>\r\n\r\nISC ERROR MESSAGE:\r\n"
// and the engine's lines joined with CR LF, a line equal to the one before dropped, all of it
// cut to 255 characters.
QString iscErrorText(long iscCode, const QStringList& lines);
// The words for a failure of the data-access layer.
QString errorMessage(const db::Error& error);
// Another program has the local database file open, so this one cannot open it: the file as
// the window names it, and that program's process when it is known.
QString databaseInUseMessage(const QString& database, std::optional<qint64> holder);
// What the list says while the database as the window names it opens, once the open has taken
// seconds (the engine waits on a local file, or on the server), and while another program holds
// it.
QString openingText(const QString& database);
QString slowOpenText(const QString& database, bool local, int seconds);
QString heldElsewhereStatus(const QString& database);
// One line of a run's failures: the file (or folder) it names and why, as "x.mp3: permission
// denied". An error that names no file, as the engine's, is its own text on one line.
QString failureLine(const db::Error& error);
// The same, naming the failure's file where its error does not.
QString failureLine(const db::StoreFailure& failure);

// What an error box says of a run: its text and the lines it lists.
struct Report {
    QString message;
    QString details;
};

// The words for the ends of jobs.
// "1 title matches", "1,234 titles match".
QString matchesText(const CountResult& result);
// A drop that ran through with files it could not store: how many of how many, one line each.
std::optional<Report> notStoredReport(const DropResult& result);
// Likewise an export with files it could not save.
std::optional<Report> notSavedReport(const ExportResult& result);
// The status line after a store or a drop that stored files another row had already: "already
// stored as TITLE", or how many of a drop's files were there already; empty when none was.
QString alreadyStoredLine(const StoreResult& result, bool drop);
// What a verify found, for the box at its end.
Report verifyReport(const VerifyResult& result);
// A delete that another desktop's change to the row titled title stopped.
QString notDeletedText(const DeleteResult& result, const QString& title);
QString notRenamedText(const QString& title);
// The error box of a delete or a rename that failed: another desktop's change to the row, titled
// title, is named as such.
void showDeleteFailure(const DeleteResult& result, const QString& title);
void showRenameFailure(const RenameResult& result, const QString& title);
// The line of a rename among the changes since the last commit: "old (renamed to new)".
QString renamedLine(const QString& before, const RenameResult& result);
// A commit whose stored files wait to be made visible.
QString waitingFilesText(const CommitResult& result);
// The lines of what a lost attachment took: a deleted row, a file of the store under way.
QString deletedLine(const QString& title);
QString beingStoredLine(const QString& path);
// A file of a drop under way that was not stored yet.
QString notStoredYetLine(const QString& path);
// What became of the changes a lost attachment took, by what the server kept.
QString lostChangesText(int stores, int deletes, int renames, db::CommitState state);
// A lost attachment that took no change, only the files of the run under way.
QString lostRunText(int files);
// The close question, naming the changes since the last commit when more than stores.
QString keepQuestionText(int stored, int deleted, int renamed);

// A restore made database (a local file, or a path on server "host/port"): how to open it.
QString restoredText(const QString& database, const QString& server);

// The standard error box: the text, the executable's name as caption, error icon, OK.
void showErrorBox(const QString& message);
// The same with details, one line each, that the box shows scrollable on request. A hook gets
// the text and the details on lines after it.
void showErrorBox(const QString& message, const QString& details);
std::unique_ptr<QMessageBox> makeErrorBox(const QString& message, const QString& details);
// The system's default beep.
void beep();

// Tests observe these instead of a modal box and a sound; an empty function restores them.
void setErrorBoxHook(std::function<void(const QString&)> hook);
void setBeepHook(std::function<void()> hook);

// Runs a handler; whatever it throws ends it and is shown in the error box.
template <typename F> void guarded(F&& handler) {
    try {
        handler();
    } catch (const db::Error& e) {
        showErrorBox(errorMessage(e));
    } catch (const std::exception& e) {
        showErrorBox(QString::fromUtf8(e.what()));
    }
}

} // namespace ui
