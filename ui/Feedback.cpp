/*
 * Turns job results and db::Error values into the texts that the window's status line, error boxes
 * and questions show, and shows those error boxes. Result types from the jobs go through the
 * report builders, which give a summary and, where several files are involved, one detail line per
 * file built by failureLine. errorMessage gives the full sentence for an error shown alone, and
 * failureLine gives the shorter per-file form. showErrorBox and beep are the output points, and
 * each can be redirected through a hook set by setErrorBoxHook or setBeepHook. Texts made with tr
 * are translated in the window's context; error texts built with QStringLiteral are not.
 */
#include "ui/Feedback.h"

#include "db/Transfer.h"
#include "ui/Signals.h"
#include "ui/jobs/ChangeJobs.h"
#include "ui/jobs/InfoJobs.h"
#include "ui/jobs/ListJobs.h"
#include "ui/jobs/TransferJobs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <cstdio>

namespace ui {

namespace {
// When set, this takes every error box's full text in place of a box. An empty function means a
// real box is shown.
std::function<void(const QString&)> g_errorHook;
// When set, this takes each beep in place of QApplication::beep.
std::function<void()> g_beepHook;

// These strings are translated under the window class's context, so they share its translation
// entries.
QString tr(const char* text) {
    return QCoreApplication::translate("TfrmSonacrate", text);
}

// Gives one failureLine per failure, in the order given, joined by newlines, with no trailing
// newline.
QString failureLines(const std::vector<db::StoreFailure>& failures) {
    QStringList lines;
    for (const db::StoreFailure& f : failures)
        lines << failureLine(f);
    return lines.join(QLatin1Char('\n'));
}
} // namespace

// "%L1" groups digits by locale, so 12345 matches show as "12,345 titles match" in an English
// locale.
QString matchesText(const CountResult& result) {
    return result.count == 1 ? tr("1 title matches") : tr("%L1 titles match").arg(result.count);
}

// A drop that was cancelled or broken off gives no report even when it has failures, and a drop
// with no failures gives none either. For example, 5 files listed plus 1 folder that could not be
// listed, with 2 failures, reads "2 of 6 files were not stored:".
std::optional<Report> notStoredReport(const DropResult& result) {
    if (result.failures.empty() || result.outcome != db::Outcome::Finished) return std::nullopt;
    // A folder that could not be listed counts as one.
    const int tried = int(result.files.size()) + result.unlisted;
    return Report{tr("%1 of %2 files were not stored:").arg(result.failures.size()).arg(tried),
                  failureLines(result.failures)};
}

// A single store, or a drop that stored exactly one file, names the file and the second member of
// its pair. A drop of several files gives only counts, for example "3 of the 10 files stored were
// already there". No file already stored gives an empty string.
QString alreadyStoredLine(const StoreResult& result, bool drop) {
    if (result.alreadyStored.empty()) return {};
    if (!drop || result.stored == 1)
        return tr("%1 is already stored as %2")
            .arg(QFileInfo(result.alreadyStored.front().first).fileName(),
                 result.alreadyStored.front().second);
    return tr("%1 of the %2 files stored were already there")
        .arg(result.alreadyStored.size())
        .arg(result.stored);
}

// Without checksum info only a message comes back, with no detail lines. Otherwise rows that
// differ are listed first, then unreadable ones. For example, 4 checked, 1 for the first time and
// 1 differing gives "4 files were checked, 1 of them for the first time (...). 1 differ or cannot
// be read:".
Report verifyReport(const VerifyResult& result) {
    const db::VerifyRun& run = result.run;
    if (!result.hasInfo)
        return {tr("Nothing was verified: this database keeps no checksums of its files (the "
                   "login may not make the table for them)."),
                {}};
    QStringList lines;
    for (const QString& title : run.differs)
        lines << tr("%1: differs from the file that was stored").arg(title);
    for (const db::StoreFailure& f : run.unreadable)
        lines << tr("%1: cannot be read: %2").arg(f.path, failureLine(f.error));
    QString message =
        run.checked == 1 ? tr("1 file was checked") : tr("%L1 files were checked").arg(run.checked);
    if (run.firstTime > 0)
        message += tr(", %L1 of them for the first time (their checksums are recorded now)")
                       .arg(run.firstTime);
    message += QLatin1String(". ");
    if (lines.isEmpty())
        message += tr("All are as they were stored.");
    else
        message += tr("%L1 differ or cannot be read:").arg(lines.size());
    return {message, lines.join(QLatin1Char('\n'))};
}

// This follows the same rule as notStoredReport: only a finished export with failures gives a
// report. The total counted is the number of titles asked for, not the files written.
std::optional<Report> notSavedReport(const ExportResult& result) {
    if (result.failures.empty() || result.outcome != db::Outcome::Finished) return std::nullopt;
    return Report{
        tr("%1 of %2 files were not saved:").arg(result.failures.size()).arg(result.titles.size()),
        failureLines(result.failures)};
}

// A single-row delete names the row it could not delete. With several rows the text says nothing
// was deleted, which matches the whole delete ending on the failed row.
QString notDeletedText(const DeleteResult& result, const QString& title) {
    return result.ids.size() == 1
               ? tr("%1 was not deleted: another desktop changed or deleted it").arg(title)
               : tr("Nothing was deleted: %1 was changed or deleted by another desktop").arg(title);
}

QString notRenamedText(const QString& title) {
    return tr("%1 was not renamed: another desktop changed or deleted it").arg(title);
}

// The job's stored exception is rethrown inside guarded. Only a conflict on a known row (failedId
// not 0) is replaced by the plain text. Any other error, or a conflict with no row, is rethrown
// unchanged with "throw;".
void showDeleteFailure(const DeleteResult& result, const QString& title) {
    guarded([&] {
        try {
            std::rethrow_exception(result.failure);
        } catch (const db::Error& e) {
            if (!e.isConflict() || result.failedId == 0) throw;
            throw db::Error(notDeletedText(result, title));
        }
    });
}

// A conflict or a row that is gone both become the single "not renamed" sentence. Every other kind
// of error passes through as it was thrown.
void showRenameFailure(const RenameResult& result, const QString& title) {
    guarded([&] {
        try {
            std::rethrow_exception(result.failure);
        } catch (const db::Error& e) {
            if (!e.isConflict() && e.kind() != db::Error::Kind::NoSuchRow) throw;
            throw db::Error(notRenamedText(title));
        }
    });
}

QString renamedLine(const QString& before, const RenameResult& result) {
    return tr("%1 (renamed to %2)").arg(before, result.title);
}

// The application's own name goes into the text, so the message follows whatever the program is
// called.
QString waitingFilesText(const CommitResult& result) {
    const QString name = QCoreApplication::applicationName();
    return result.waitingFiles == 1
               ? tr("The stored file was committed; the server went away before it could be "
                    "made visible. It appears when %1 next opens this database.")
                     .arg(name)
               : tr("The %1 stored files were committed; the server went away before they "
                    "could be made visible. They appear when %2 next opens this database.")
                     .arg(result.waitingFiles)
                     .arg(name);
}

QString deletedLine(const QString& title) {
    return tr("%1 (deleted)").arg(title);
}

QString beingStoredLine(const QString& path) {
    return tr("%1 (being stored)").arg(QFileInfo(path).fileName());
}

QString notStoredYetLine(const QString& path) {
    return tr("%1 (not stored yet)").arg(QFileInfo(path).fileName());
}

// The singular and plural forms differ, so one file reads "this file" and not "these 1 files".
QString lostRunText(int files) {
    return files == 1 ? tr("The connection to the server was lost; this file was not stored:")
                      : tr("The connection to the server was lost; these %1 files were not "
                           "stored:")
                            .arg(files);
}

// The loop overwrites "what" on each nonzero count, so a single kind keeps its own phrase. Two or
// more kinds are rebuilt from parts after the loop. For example, stores=2, deletes=1, renames=1
// gives "these 2 stored files, 1 deletion and 1 rename were".
QString lostChangesText(int stores, int deletes, int renames, db::CommitState state) {
    // "this stored file was", "these 2 deletions were", "these 2 stored files, 1 deletion
    // and 1 rename were".
    const std::pair<int, std::pair<QString, QString>> kinds[] = {
        {stores, {tr("stored file"), tr("stored files")}},
        {deletes, {tr("deletion"), tr("deletions")}},
        {renames, {tr("rename"), tr("renames")}}};
    QStringList parts;
    QString what;
    for (const auto& [count, names] : kinds) {
        if (count == 0) continue;
        parts << QStringLiteral("%1 %2").arg(count).arg(count == 1 ? names.first : names.second);
        what = count == 1 ? tr("this %1 was").arg(names.first)
                          : tr("these %1 %2 were").arg(count).arg(names.second);
    }
    // The last part is taken off so that "and" goes before it and commas go between the others.
    if (parts.size() > 1) {
        const QString last = parts.takeLast();
        what = tr("these %1 and %2 were").arg(parts.join(QLatin1String(", ")), last);
    }
    // Unknown breaks out of the switch to the text after it, so any state not handled in a case
    // also gets the "cannot be told" wording.
    switch (state) {
    case db::CommitState::Committed:
        return tr("The connection to the server was lost after the commit; %1 kept:").arg(what);
    case db::CommitState::NotCommitted:
        return tr("The connection to the server was lost; %1 not kept:").arg(what);
    case db::CommitState::Unknown:
        break;
    }
    return tr("The connection to the server was lost during the commit; whether %1 kept cannot "
              "be told:")
        .arg(what);
}

// When only stores happened the question leaves out the counts. Once a delete or a rename is among
// the changes, all three counts are named.
QString keepQuestionText(int stored, int deleted, int renamed) {
    if (deleted + renamed == 0) return tr("Keep the files stored since the program started?");
    return tr("Keep the changes made since the program started (%1 stored, %2 deleted, %3 "
              "renamed)?")
        .arg(stored)
        .arg(deleted)
        .arg(renamed);
}

// The setting is the absolute local path, or "server:database" for a remote one. Any character
// outside the plain set makes it wrapped in single quotes, with each ' inside turned into '\''.
// For example, /home/a b/x.fdb becomes '/home/a b/x.fdb'.
QString restoredText(const QString& database, const QString& server) {
    QString setting = server.isEmpty() ? QFileInfo(database).absoluteFilePath()
                                       : server + QLatin1Char(':') + database;
    // Quoted for the shell where it needs it.
    if (setting.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_./:@%+=,-]"))))
        setting = QLatin1Char('\'') + setting.replace(QLatin1Char('\''), QLatin1String("'\\''")) +
                  QLatin1Char('\'');
    return tr("The backup was restored into %1. To open it, start %2 with "
              "BLOBINSERTS_DATABASE=%3")
        .arg(database, QCoreApplication::applicationName(), setting);
}

// A period is added only when the last character sorts above '.', so text ending in a letter, ':'
// or '?' gets one. Text ending in '.', ',', ')', '!' or a space is left as it is, and an empty
// message stays empty.
QString errorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

// A line equal to the one just before it is dropped, but the first line is always kept, even an
// empty one. Lines are joined with CRLF, and the whole text is cut to 255 characters, headings
// included. For example, code 123 with lines "a", "a", "b" gives "ISC ERROR CODE:123", an empty
// line, "ISC ERROR MESSAGE:", "a", "b".
QString iscErrorText(long iscCode, const QStringList& lines) {
    QStringList out{QStringLiteral("ISC ERROR CODE:%1").arg(iscCode), QString(),
                    QStringLiteral("ISC ERROR MESSAGE:")};
    QString previous;
    bool first = true;
    for (const QString& line : lines) {
        if (!first && line == previous) continue;
        out << line;
        previous = line;
        first = false;
    }
    return out.join(QStringLiteral("\r\n")).left(255);
}

// This is the full-sentence form of an error shown on its own. A kind not covered by the switch
// falls back to the error's own text.
QString errorMessage(const db::Error& error) {
    using Kind = db::Error::Kind;
    const QString& name = error.subject();
    // One value per arg(), or one multi-argument arg(): a "%" in a name stays text.
    switch (error.kind()) {
    case Kind::Message:
        return error.text();
    case Kind::Database:
        return iscErrorText(error.iscCode(), error.lines());
    case Kind::NoClient:
        return QStringLiteral("InterBase Client GDS32.DLL is not installed");
    case Kind::CannotOpen:
        return QStringLiteral("Cannot open file %1").arg(name);
    case Kind::CannotList:
        return QStringLiteral("Cannot list folder %1: %2").arg(name, error.reason());
    case Kind::StoreDatabase:
        return QStringLiteral("Cannot store %1: it is the database that holds the stored files")
            .arg(name);
    case Kind::TooLarge:
        return QStringLiteral("File %1 is too large: a stored file holds at most %2 bytes")
            .arg(name, QString::number(error.limit()));
    case Kind::CannotRead:
        return QStringLiteral("Cannot read file %1: %2").arg(name, error.reason());
    case Kind::Changed:
        return QStringLiteral("File %1 changed while it was read").arg(name);
    case Kind::SaveDatabase:
        return QStringLiteral("Cannot save over %1: it is the database that holds the stored files")
            .arg(name);
    case Kind::CannotCreate:
        return QStringLiteral("Cannot create file %1").arg(name);
    case Kind::CannotWrite:
        return QStringLiteral("Cannot write file %1: %2").arg(name, error.reason());
    case Kind::Unreachable:
        return QStringLiteral("Cannot reach the database server %1: no answer within %2 s")
            .arg(name, QString::number(error.limit()));
    case Kind::NoSuchRow:
        return QStringLiteral("The stored file with ID %1 is no longer in the database").arg(name);
    case Kind::RowChanged:
        return QStringLiteral("%1 was deleted or changed by another desktop while it was being "
                              "saved; nothing was written")
            .arg(name);
    case Kind::InUse:
        return databaseInUseMessage(name, std::nullopt);
    case Kind::EmptyTitle:
        return QStringLiteral("A stored file's title cannot be empty");
    case Kind::NoSpace:
        return QStringLiteral("Not enough disk space for %1; nothing was kept").arg(name);
    case Kind::NoBackupRight:
        return QStringLiteral("You may not back up %1: only the database's owner or an "
                              "administrator may")
            .arg(name);
    case Kind::DatabaseExists:
        return QStringLiteral("%1 exists already; a restore makes a new database file and "
                              "never replaces one")
            .arg(name);
    case Kind::BadBackup:
        return QStringLiteral("The backup %1 could not be read back, so it was not kept: %2")
            .arg(name, error.reason());
    case Kind::TooBigToBackUp:
        return QStringLiteral("%1 is 2 GiB or more, and the engine's backup would leave it out; "
                              "nothing was backed up (save such files to disk instead)")
            .arg(name);
    case Kind::Differs:
        return QStringLiteral("%1 was not kept: the stored file differs from its recorded "
                              "checksum (its bytes changed since it was stored)")
            .arg(name);
    }
    return error.text();
}

// When the holding process is known, its number is added in parentheses. Without it the text only
// says another window has the database.
QString databaseInUseMessage(const QString& database, std::optional<qint64> holder) {
    if (!holder) return QStringLiteral("%1 is open in another blobinserts window").arg(database);
    return QStringLiteral("%1 is open in another blobinserts window (process %2)")
        .arg(database, QString::number(*holder));
}

QString openingText(const QString& database) {
    return tr("Opening %1…").arg(database);
}

// A local open blames a program that holds the database. A server open only says what it waits
// for. Both keep Close as the way out.
QString slowOpenText(const QString& database, bool local, int seconds) {
    if (local)
        return tr("Still opening %1 after %2 s. The database engine is waiting, perhaps for "
                  "another "
                  "program using this database that stopped inside it. Close ends this window; "
                  "ending the other programs that use %1 frees the database.")
            .arg(database)
            .arg(seconds);
    return tr("Still waiting for the database server after %2 s: %1. Close ends this window.")
        .arg(database)
        .arg(seconds);
}

QString heldElsewhereStatus(const QString& database) {
    return tr("%1 is not open: another blobinserts window has it. Close ends this window; once "
              "the other has ended, activating this one opens %1.")
        .arg(database);
}

// This is the short per-file form used in report detail lines. Kinds with no file of their own
// reuse errorMessage. Kinds about a file start with its name followed by a colon.
QString failureLine(const db::Error& error) {
    using Kind = db::Error::Kind;
    const QString& name = error.subject();
    const QString& reason = error.reason();
    switch (error.kind()) {
    case Kind::Message:
    case Kind::NoClient:
    case Kind::Unreachable:
    case Kind::NoSuchRow:
    case Kind::RowChanged:
    case Kind::InUse:
    case Kind::EmptyTitle:
    case Kind::NoSpace:
    case Kind::NoBackupRight:
    case Kind::DatabaseExists:
    case Kind::BadBackup:
    case Kind::TooBigToBackUp:
        return errorMessage(error);
    case Kind::Differs:
        return QStringLiteral("%1: differs from its recorded checksum, not kept").arg(name);
    // Repeated lines next to each other are dropped and the rest are joined on one line with "; ".
    // With no lines at all, only the code is given.
    case Kind::Database: {
        QStringList lines;
        for (const QString& line : error.lines())
            if (lines.isEmpty() || line != lines.last()) lines << line;
        if (lines.isEmpty()) return QStringLiteral("ISC error %1").arg(error.iscCode());
        return lines.join(QLatin1String("; "));
    }
    case Kind::CannotOpen:
        // An empty reason falls back to "cannot open", so the line never ends in a bare colon.
        return QStringLiteral("%1: %2").arg(name, reason.isEmpty() ? QStringLiteral("cannot open")
                                                                   : reason);
    case Kind::CannotList:
        return QStringLiteral("%1: cannot list the folder: %2").arg(name, reason);
    case Kind::StoreDatabase:
    case Kind::SaveDatabase:
        return QStringLiteral("%1: it is the database that holds the stored files").arg(name);
    case Kind::TooLarge:
        return QStringLiteral("%1: too large (the limit is %2 bytes)")
            .arg(name, QString::number(error.limit()));
    case Kind::CannotRead:
        return QStringLiteral("%1: cannot read: %2").arg(name, reason);
    case Kind::Changed:
        return QStringLiteral("%1: changed while it was read").arg(name);
    case Kind::CannotCreate:
        return QStringLiteral("%1: cannot create").arg(name);
    case Kind::CannotWrite:
        return QStringLiteral("%1: cannot write: %2").arg(name, reason);
    }
    return error.text();
}

// An error that already names its subject is used as it is. Otherwise the failure's file name,
// without its folder, goes in front.
QString failureLine(const db::StoreFailure& failure) {
    const QString line = failureLine(failure.error);
    if (!failure.error.subject().isEmpty()) return line;
    return QStringLiteral("%1: %2").arg(QFileInfo(failure.path).fileName(), line);
}

void showErrorBox(const QString& message) {
    showErrorBox(message, {});
}

// With details, the message keeps its own ending and the details go into the box's expandable
// detailed text. The box's parent is whatever window is active when it is made.
std::unique_ptr<QMessageBox> makeErrorBox(const QString& message, const QString& details) {
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Critical, QCoreApplication::applicationName(),
                                      details.isEmpty() ? errorBoxText(message) : message,
                                      QMessageBox::Ok, QApplication::activeWindow());
    // However many lines there are, the box keeps the screen's size: they scroll.
    if (!details.isEmpty()) box->setDetailedText(details);
    return box;
}

void showErrorBox(const QString& message, const QString& details) {
    // A summary before its details keeps its own last character (a colon).
    const QString text = details.isEmpty() ? errorBoxText(message) : message;
    const QString all = details.isEmpty() ? text : text + QLatin1Char('\n') + details;
    // The hook wins over the signal check, so a set hook gets errors even while the program ends
    // on a signal.
    if (g_errorHook) {
        g_errorHook(all);
        return;
    }
    // The program is ending on a signal: a box nobody answers would keep it from ending.
    if (caughtSignal()) {
        std::fprintf(stderr, "%s\n", qPrintable(all));
        return;
    }
    // The box is modal and blocks here until the user answers it.
    makeErrorBox(message, details)->exec();
}

// With the hook set, no real beep sounds.
void beep() {
    if (g_beepHook)
        g_beepHook();
    else
        QApplication::beep();
}

// Passing an empty function puts back the real error box.
void setErrorBoxHook(std::function<void(const QString&)> hook) {
    g_errorHook = std::move(hook);
}
// Passing an empty function puts back the real beep.
void setBeepHook(std::function<void()> hook) {
    g_beepHook = std::move(hook);
}

} // namespace ui
