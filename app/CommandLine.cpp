/*
 * Turns argv into a Request, which is one of three things: work already done (help, version, a
 * usage error), a verb with its operands and options, or the files for the window. run creates the
 * QCoreApplication. It then either passes a runAlone verb its arguments rebuilt as a list, or runs
 * runSession on a worker thread while the main thread's event loop turns exit signals into a stop
 * and redraws progress. Every session verb gets a Job that wraps the request, the session, the
 * stop token and a Reporter. The Reporter is shared by both threads behind its mutex. Verbs that
 * change rows end in commit, which also resolves a commit whose connection was lost.
 */
#include "app/CommandLine.h"

#include "app/BackupCommands.h"

#include "db/Error.h"
#include "db/FileNames.h"
#include "db/Script.h"
#include "db/Session.h"
#include "db/Settings.h"
#include "ui/Feedback.h"
#include "ui/Signals.h"
#include "ui/jobs/ChangeJobs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cli {

namespace {

constexpr char kProgram[] = "blobinserts";
constexpr char kVersion[] = BLOBINSERTS_VERSION;
// How long a verb stopped by a signal may take to roll back and detach before the program
// ends without it: the engine undoes what a lost attachment held.
constexpr int kEndWaitMs = 2000;
// The interval at which the main thread redraws progress with -v, so at most ten updates a second.
constexpr int kProgressMs = 100;

// Declared ahead because Verb::run takes a Job& and Verb is defined before Job.
struct Job;

// A letter of 0 gives the option no short form. printHelp then indents it to line up with the "-x,
// " of the others.
struct Option {
    const char* name;        // long name, without "--"
    char letter;             // short name, or 0
    const char* value;       // the value's name, or nullptr for a flag
    const char* description; // for --help
};

} // namespace

// One verb: its name, operands, options, the lines --help gives it and the function that runs
// it, on a session connected to the database.
struct Verb {
    const char* name;
    const char* operands;
    // parseVerb compares the operand count against minOperands and maxOperands before anything
    // connects.
    int minOperands;
    int maxOperands; // -1: any number
    std::vector<Option> options;
    const char* description;
    // Null for the verbs that set runAlone. run checks runAlone first, so run is never called for
    // them.
    int (*run)(Job&);
    // The operands that are IDs: from this one (-1: none), this many (-1: the rest).
    int firstId = -1;
    // Only the syntax of these operands is checked, in parseVerb. Whether such rows exist is
    // settled later by rowsOf.
    int ids = 0;
    // Instead of run, for a verb that needs no session of its own (a backup works through the
    // engine's services): its operands and options as given; the exit status.
    int (*runAlone)(const QStringList& args) = nullptr;
};

namespace {

// ---- Output

void printErr(const QString& text) {
    // Messages go to the terminal in the local 8-bit encoding, while printOut writes data as
    // UTF-8.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
}

void printOut(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
}

// A usage error: what was wrong and where to read more; exit status 2.
Request usageError(const QString& what) {
    printErr(QStringLiteral("%1: %2").arg(QLatin1String(kProgram), what));
    printErr(QStringLiteral("Try '%1 --help' for more information.").arg(QLatin1String(kProgram)));
    Request request;
    // Done with status 2 tells the caller to end without running anything.
    request.kind = Request::Kind::Done;
    request.status = 2;
    return request;
}

// The error box's words on one or more lines of a terminal.
QString terminalText(const QString& message) {
    QString text = ui::errorBoxText(message);
    // Only CRLF pairs become LF. A lone CR is kept.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

// ---- The run every verb shares

// How far a verb's files have come, shown on standard error with -v: one line overwritten on a
// terminal, a line per file otherwise. The verb's thread names the files; the main thread
// prints.
class Reporter {
public:
    // Progress is drawn only at -v (verbosity 2). The overwritten line is used only when standard
    // error is a terminal.
    explicit Reporter(int verbosity)
        : m_verbose(verbosity >= 2), m_terminal(::isatty(STDERR_FILENO) == 1) {}

    // The session writes these counters from the verb's thread while show reads them on the main
    // thread. They are atomics and are read with load() rather than under m_mutex.
    db::Progress progress;

    void begin(const char* doing, const QStringList& files) {
        // Locks because the main thread's ticker may be inside show at the same time.
        const std::lock_guard lock(m_mutex);
        m_doing = QLatin1String(doing);
        m_files = files;
        // Resetting m_printed and the counters lets a second batch start its numbering and its
        // per-file lines from the first file.
        m_printed = 0;
        progress.file = 0;
        progress.done = 0;
        progress.total = 0;
    }
    // The verb's files up to the one under way.
    void show() {
        if (!m_verbose) return;
        const std::lock_guard lock(m_mutex);
        if (m_files.isEmpty()) return;
        // Keeps the index inside the list whatever the counter holds. With 3 files and a counter
        // of 5 it shows the third file as 3/3.
        const int current = std::clamp(progress.file.load(), 0, int(m_files.size()) - 1);
        if (m_terminal) {
            const qint64 total = progress.total.load();
            // An unknown total prints 0%. With done 50 and total 200, the result is 100*50/200 =
            // 25.
            const int percent = total > 0 ? int(100 * progress.done.load() / total) : 0;
            // \r goes back to column 0 and \033[K erases the old text. No newline is written, so
            // m_line records that a line is left to clear.
            std::fprintf(stderr, "\r\033[K%s %d/%d %s %d%%", qPrintable(m_doing), current + 1,
                         int(m_files.size()),
                         qPrintable(escapedTitle(QFileInfo(m_files[current]).fileName())), percent);
            m_line = true;
        } else {
            // m_printed remembers how far the log has come, so every file is printed once however
            // often the ticker calls show.
            for (; m_printed <= current; ++m_printed)
                std::fprintf(stderr, "%s %s\n", qPrintable(m_doing),
                             qPrintable(escapedTitle(m_files[m_printed])));
        }
        std::fflush(stderr);
    }
    // Before anything else goes to standard error.
    void end() {
        // Called before the lock is taken, since show locks the same non-recursive mutex. This
        // also flushes the last files into the per-file log.
        show();
        const std::lock_guard lock(m_mutex);
        if (m_line) std::fputs("\r\033[K", stderr);
        m_line = false;
        // With the list empty, later calls to show print nothing until the next begin.
        m_files.clear();
    }

private:
    const bool m_verbose;
    const bool m_terminal;
    std::mutex m_mutex;
    QString m_doing;
    QStringList m_files;
    int m_printed = 0;
    bool m_line = false;
};

// What a verb works with.
struct Job {
    // All four refer to objects on runSession's stack, which outlive the verb's run.
    const Request& request;
    db::Session& session;
    std::stop_token stop;
    Reporter& reporter;

    // -q gives 0, the default is 1 and -v gives 2.
    bool quiet() const { return request.verbosity == 0; }
    bool verbose() const { return request.verbosity >= 2; }
    bool has(const char* option) const { return request.options.contains(QLatin1String(option)); }
    QString option(const char* name) const { return request.options.value(QLatin1String(name)); }

    // Something failed: named on standard error.
    void fail(const QString& message) {
        // The progress line is closed first so the message starts on a line of its own.
        reporter.end();
        printErr(terminalText(message));
    }
    void fail(const db::Error& error) { fail(ui::errorMessage(error)); }
    void note(const QString& text) {
        // Notes are silenced by -q, but fail always prints.
        if (quiet()) return;
        reporter.end();
        printErr(text);
    }
    // The run's result when a stop ended it: nothing was committed.
    int stopped() {
        // Returns 1 because run replaces the status with 128 plus the signal's number whenever a
        // signal was caught.
        session.rollback();
        return 1;
    }
};

// Opens the list as the window does, then settles what a program ended in the middle of a
// commit left waiting, as the window's open does.
void openList(Job& job, int rows, const QString& filter, db::ListRows& list) {
    job.session.open(rows, filter, list);
    // settle follows open, so what was left waiting is handled before the verb reads or changes
    // rows.
    job.session.settle();
}

// Every row of the list, read part by part, until a stop.
db::TitleRows allRows(Job& job, const QString& filter = {}) {
    // Opens with a first part of fetchPart rows, moves them out and then fetches everything else.
    // A stop ends the fetch early, so the rows may be partial; callers check the token themselves.
    db::ListRows list;
    openList(job, db::Session::fetchPart, filter, list);
    db::TitleRows rows = std::exchange(list.rows, {});
    // The rest comes part by part, each handed over.
    if (!list.atEnd)
        job.session.fetch(-1, list, job.stop,
                          [&rows](db::TitleRows&& part, bool) { rows.append(part); });
    return rows;
}

// A row named on the command line by its ID.
bool parseId(const QString& text, qint64& id) {
    bool ok = false;
    // A text that toLongLong cannot read fails. Zero, negative numbers and a leading '+' are
    // refused too: "42" passes, while "0", "-3", "+42" and "4x" do not.
    id = text.toLongLong(&ok);
    return ok && id > 0 && !text.startsWith(QLatin1Char('+'));
}

// The rows of these IDs, in their order; a missing one fails the verb.
bool rowsOf(Job& job, const std::vector<qint64>& ids, db::TitleRows& rows, std::vector<int>& at) {
    // A list of one row is opened only so that settle runs before the rows are looked up by ID.
    db::ListRows opened;
    openList(job, 1, {}, opened);
    rows = job.session.rowsWithIds(ids);
    at.clear();
    QStringList missing;
    for (qint64 id : ids) {
        // A missing ID still gets an entry of -1 in at, so at stays parallel to ids. Every missing
        // ID is gathered into one message, for example IDs {5, 9} with 9 missing give "No stored
        // file has ID 9".
        const int row = rows.rowOf(id);
        if (row < 0) missing << QString::number(id);
        at.push_back(row);
    }
    if (missing.isEmpty()) return true;
    job.fail(missing.size() == 1
                 ? QStringLiteral("No stored file has ID %1").arg(missing.first())
                 : QStringLiteral("No stored files have IDs %1").arg(missing.join(", ")));
    return false;
}

bool idsOf(Job& job, const QStringList& texts, std::vector<qint64>& ids) {
    // Stops at the first text that is not an ID. Repeats are dropped and the first order is kept,
    // so "3 3 7" gives {3, 7}.
    for (const QString& text : texts) {
        qint64 id = 0;
        if (!parseId(text, id)) {
            job.fail(QStringLiteral("Not an ID: %1").arg(text));
            return false;
        }
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return true;
}

// What a verb's commit holds, as the window names it when the connection goes.
struct Changes {
    // The counts and lines feed ui::lostChangesText, which is used only when the commit's fate has
    // to be asked about.
    int stores = 0, deletes = 0, renames = 0;
    QStringList lines; // one a change
};

// Commits the verb's changes: 0 kept, 1 not (said on standard error). When the connection went
// after the commit was sent, the server is asked over a new one what became of it, as the
// window asks it. Any other failure throws, and the session's end undoes the changes.
int commit(Job& job, const Changes& changes) {
    // committed.sent tells whether the commit reached the server. Only then can a lost connection
    // leave the result in doubt, so any other failure is rethrown for runSession to report.
    db::CommitRun committed;
    try {
        job.session.commit(committed);
    } catch (const db::Error& e) {
        if (!committed.sent || !e.isConnectionLost()) throw;
        // The dead connection is dropped so that reckon asks over a new one.
        job.session.forgetConnection();
        db::CommitState state = db::CommitState::Unknown;
        try {
            // If asking fails as well, state stays Unknown and the verb returns 1.
            state = job.session.reckon().state;
        } catch (const db::Error& again) {
            // Why the server could not be asked, before what that leaves unknown.
            job.fail(again);
            job.session.forgetConnection();
        }
        job.reporter.end();
        printErr(ui::lostChangesText(changes.stores, changes.deletes, changes.renames, state));
        for (const QString& line : changes.lines)
            printErr(QStringLiteral("  ") + escapedTitle(line));
        // Returns 0 only when the server confirms the commit. Unknown or any other state returns
        // 1.
        return state == db::CommitState::Committed ? 0 : 1;
    }
    if (committed.waitingFiles > 0) {
        ui::CommitResult result;
        result.waitingFiles = committed.waitingFiles;
        job.note(ui::waitingFilesText(result));
    }
    return 0;
}

// ---- The verbs

int storeVerb(Job& job) {
    // drop expands folders into their files and calls the lambda with that list, which is how the
    // reporter learns the file names.
    const QStringList& paths = job.request.arguments;
    db::ListRows opened;
    openList(job, 1, {}, opened);
    db::StoreRun run;
    job.session.drop(paths, run, job.stop, &job.reporter.progress,
                     [&job](const QStringList& files) { job.reporter.begin("storing", files); });
    job.reporter.end();
    if (run.outcome == db::Outcome::Cancelled) return job.stopped();
    const bool keepGoing = job.has("keep-going");
    // Every failure is printed. Without --keep-going the whole run is rolled back, so a single bad
    // file keeps all the others out as well.
    if (!run.failures.empty()) {
        for (const db::StoreFailure& failure : run.failures)
            printErr(ui::failureLine(failure));
        if (!keepGoing) {
            job.session.rollback();
            job.fail(QStringLiteral("Nothing was stored: %1 of %2 files could not be stored "
                                    "(--keep-going stores the others)")
                         .arg(run.failures.size())
                         .arg(run.files.size() + run.unlisted));
            return 1;
        }
    }
    // Nothing is committed when nothing was stored.
    if (run.stored > 0) {
        Changes changes;
        changes.stores = run.stored;
        for (const QString& path : std::as_const(run.storedFiles))
            changes.lines << QFileInfo(path).fileName();
        if (const int status = commit(job, changes); status != 0) return status;
    }
    if (job.verbose())
        printErr(QStringLiteral("%1 of %2 files stored")
                     .arg(run.stored)
                     .arg(run.files.size() + run.unlisted));
    // With --keep-going the stored files are already committed here, yet failures still end the
    // run with status 1.
    if (!run.failures.empty()) {
        job.fail(QStringLiteral("%1 of %2 files were not stored")
                     .arg(run.failures.size())
                     .arg(run.files.size() + run.unlisted));
        return 1;
    }
    return 0;
}

int listVerb(Job& job) {
    const bool sizes = job.has("long");
    db::ListRows list;
    // Each part is printed as soon as it arrives, and the stop is checked before every row, so a
    // signal cuts the output off between two lines.
    openList(job, db::Session::fetchPart, job.option("filter"), list);
    const auto print = [&job, sizes](const db::TitleRows& rows) {
        for (int r = 0; r < rows.size() && !job.stop.stop_requested(); ++r) {
            QString line =
                QString::number(rows.id(r)) + QLatin1Char('\t') + escapedTitle(rows.title(r));
            if (sizes) {
                // A row with no file prints a size of 0.
                const std::optional<db::BlobId> file = rows.file(r);
                line += QLatin1Char('\t') +
                        QString::number(file ? job.session.blobSize(rows.id(r), *file) : 0);
            }
            printOut(line);
        }
    };
    print(list.rows);
    if (!list.atEnd)
        job.session.fetch(-1, list, job.stop,
                          [&print](db::TitleRows&& part, bool) { print(part); });
    // Individual writes are not checked. The stream's error flag, read once after the flush,
    // reports any failed write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        job.fail(QStringLiteral("Cannot write the list to standard output"));
        return 1;
    }
    return 0;
}

// The row an operand names: an ID, else a title matching exactly one row.
bool findRow(Job& job, const QString& name, db::TitleRows& rows, int& row) {
    // A list of one row is opened so that settle runs before the lookups.
    db::ListRows opened;
    openList(job, 1, {}, opened);
    qint64 id = 0;
    // An operand that parses as an ID but matches no row falls through to the title search, so a
    // row titled "42" can still be found when there is no ID 42.
    if (parseId(name, id)) {
        rows = job.session.rowsWithIds({id});
        row = rows.rowOf(id);
        if (row >= 0) return true;
    }
    rows = job.session.rowsTitled(name);
    QStringList matches;
    for (int r = 0; r < rows.size(); ++r) {
        // row ends on the last match, and it is used only when there is exactly one. Titles
        // matching IDs 3 and 8 fail with "IDs 3, 8".
        row = r;
        matches << QString::number(rows.id(r));
    }
    if (matches.size() == 1) return true;
    if (matches.isEmpty())
        job.fail(QStringLiteral("No stored file has the ID or title %1").arg(escapedTitle(name)));
    else
        job.fail(QStringLiteral("%1 names %2 stored files, IDs %3: name one by its ID")
                     .arg(escapedTitle(name))
                     .arg(matches.size())
                     .arg(matches.join(QLatin1String(", "))));
    return false;
}

int saveVerb(Job& job) {
    db::TitleRows rows;
    int row = -1;
    if (!findRow(job, job.request.arguments.first(), rows, row)) return 1;
    const qint64 id = rows.id(row);
    const QString title = rows.title(row);
    // The name the file gets by default is the one an export of this single row would give it.
    const QString safeName = db::exportNames({{id, title}}).first();
    QString path = job.has("output") ? job.option("output") : safeName;
    // With -o -, the data goes straight to stdout with no progress or stop. The callback returns
    // false on a short write, and only a Finished outcome gives status 0.
    if (path == QLatin1String("-")) {
        std::FILE* out = stdout;
        const db::Outcome outcome =
            job.session.read(id, rows.file(row), [out](const char* data, qint64 size) {
                return std::fwrite(data, 1, size_t(size), out) == size_t(size);
            });
        if (std::fflush(out) != 0 || std::ferror(out)) {
            job.fail(QStringLiteral("Cannot write %1 to standard output").arg(escapedTitle(title)));
            return 1;
        }
        return outcome == db::Outcome::Finished ? 0 : 1;
    }
    // Into a folder: named as an export names it.
    if (QFileInfo(path).isDir()) path = QDir(path).filePath(safeName);
    job.reporter.begin("saving", {path});
    const db::Outcome outcome =
        job.session.save(id, rows.file(row), path, title, job.stop, &job.reporter.progress);
    job.reporter.end();
    return outcome == db::Outcome::Finished ? 0 : 1;
}

int exportVerb(Job& job) {
    const QString folder = job.request.arguments.first();
    // mkpath also creates any missing parent folders.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        job.fail(QStringLiteral("Cannot create folder %1").arg(folder));
        return 1;
    }
    std::vector<qint64> ids;
    // The operands after DIR are the IDs. When there are none, every row is exported.
    if (!idsOf(job, job.request.arguments.mid(1), ids)) return 1;
    db::TitleRows rows;
    std::vector<int> at;
    if (ids.empty()) {
        rows = allRows(job);
        for (int r = 0; r < rows.size(); ++r) {
            ids.push_back(rows.id(r));
            at.push_back(r);
        }
    } else if (!rowsOf(job, ids, rows, at)) {
        return 1;
    }
    // A stop during allRows may leave a partial list, which is not exported.
    if (job.stop.stop_requested()) return 1;
    // Named as the window's "Save marked rows to a folder…" names them.
    std::vector<std::pair<qint64, QString>> named;
    for (size_t i = 0; i < ids.size(); ++i)
        named.emplace_back(ids[i], rows.title(at[i]));
    // The names of all the rows are made in one call, from the whole list of IDs and titles.
    const QStringList names = db::exportNames(named);
    const QDir target(folder);
    std::vector<db::ExportItem> items;
    QStringList titles, paths;
    int existing = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        const QString path = target.filePath(names[qsizetype(i)]);
        items.push_back({ids[i], rows.file(at[i]), path});
        // A row with an empty title goes by its safe name in the messages.
        titles << (named[i].second.isEmpty() ? names[qsizetype(i)] : named[i].second);
        paths << path;
        const QFileInfo info(path);
        // exists() is false for a link whose target is missing, so isSymLink is needed to count
        // such a link too. The count is taken before the export and feeds only the note printed
        // without --replace.
        if (info.exists() || info.isSymLink()) ++existing;
    }
    const bool replace = job.has("replace");
    std::vector<db::StoreFailure> failures;
    job.reporter.begin("saving", paths);
    const db::Outcome outcome = job.session.exportFiles(
        items, titles, replace ? db::ExistingPolicy::Replace : db::ExistingPolicy::Skip, failures,
        job.stop, &job.reporter.progress);
    job.reporter.end();
    // A stopped export returns 1 without listing its failures.
    if (outcome == db::Outcome::Cancelled) return 1;
    for (const db::StoreFailure& failure : failures)
        printErr(ui::failureLine(failure));
    if (existing > 0 && !replace)
        job.note(existing == 1 ? QStringLiteral("1 file already there was left alone (--replace "
                                                "replaces it)")
                               : QStringLiteral("%1 files already there were left alone "
                                                "(--replace replaces them)")
                                     .arg(existing));
    if (!failures.empty()) {
        job.fail(
            QStringLiteral("%1 of %2 files were not saved").arg(failures.size()).arg(items.size()));
        return 1;
    }
    return 0;
}

int deleteVerb(Job& job) {
    std::vector<qint64> ids;
    if (!idsOf(job, job.request.arguments, ids)) return 1;
    db::TitleRows rows;
    std::vector<int> at;
    if (!rowsOf(job, ids, rows, at)) return 1;
    qint64 failedId = 0;
    try {
        // remove sets failedId to the row that could not be deleted.
        job.session.remove(ids, &failedId);
    } catch (const db::Error& e) {
        // Every error rolls back before it is rethrown or reported, so no partial deletion is left
        // for the commit.
        job.session.rollback();
        if (failedId == 0 || !e.isConflict()) throw;
        job.fail(QStringLiteral("Nothing was deleted: %1 (ID %2) was changed or deleted by "
                                "another desktop")
                     .arg(escapedTitle(rows.title(rows.rowOf(failedId))))
                     .arg(failedId));
        return 1;
    }
    Changes changes;
    // Counted after idsOf dropped the repeats, so "delete 4 4" counts one deletion.
    changes.deletes = int(ids.size());
    for (int row : at)
        changes.lines << ui::deletedLine(rows.title(row));
    return commit(job, changes);
}

int renameVerb(Job& job) {
    std::vector<qint64> ids;
    // Only the first operand is an ID. The second is the new title.
    if (!idsOf(job, job.request.arguments.mid(0, 1), ids)) return 1;
    db::TitleRows rows;
    std::vector<int> at;
    if (!rowsOf(job, ids, rows, at)) return 1;
    const std::optional<QString> title =
        db::Session::renamedTitle(job.request.arguments.at(1), rows.title(at.front()));
    // When renamedTitle gives nothing, the verb ends with status 0 and changes nothing.
    if (!title) return 0;
    ui::RenameResult renamed;
    try {
        renamed.title = job.session.rename(ids.front(), *title);
        // rename returns the title it stored, and a note shows it when it differs from the one
        // asked for.
        if (renamed.title != *title)
            job.note(QStringLiteral("The title was cut to %1").arg(escapedTitle(renamed.title)));
    } catch (const db::Error& e) {
        job.session.rollback();
        if (!e.isConflict()) throw;
        job.fail(ui::notRenamedText(escapedTitle(rows.title(at.front()))));
        return 1;
    }
    Changes changes;
    changes.renames = 1;
    changes.lines << ui::renamedLine(rows.title(at.front()), renamed);
    return commit(job, changes);
}

// The verbs, in the order --help lists them. A new verb is one entry here and its function.
const std::vector<Verb>& verbs() {
    // Built once on the first call and never changed, so the Verb pointers that requests hold stay
    // valid until the program ends. Export's firstId 1 with ids -1 makes every operand after DIR
    // an ID, and rename's 0 with 1 makes only the first one an ID.
    static const std::vector<Verb> table = {
        {"store",
         "FILE|FOLDER...",
         1,
         -1,
         {{"keep-going", 'k', nullptr, "commit the files that could be stored"}},
         "Store the files, and the files of the folders and their subfolders in name order, as a "
         "drop on the window does. All are committed at the end, or none when one fails or the "
         "run is interrupted.",
         storeVerb},
        {"list",
         "",
         0,
         0,
         {{"filter", 'f', "TEXT", "only the titles containing TEXT (A and a alike)"},
          {"long", 'l', nullptr, "add each file's size in bytes"}},
         "Print the ID and title of each stored file, one a line, separated by a tab. Backslash, "
         "newline, tab and other control characters in a title are printed escaped (\\\\, \\n, "
         "\\t, \\xHH).",
         listVerb},
        {"save",
         "ID|TITLE",
         1,
         1,
         {{"output", 'o', "PATH", "write to PATH, a folder or - (standard output)"}},
         "Write one stored file, by its ID or its title, to the title made safe in the current "
         "folder. The file appears, or replaces the old one, only once complete. A title "
         "matching several rows is an error that names their IDs.",
         saveVerb},
        {"export",
         "DIR [ID...]",
         1,
         -1,
         {{"replace", 'r', nullptr, "replace files already there (else left alone)"}},
         "Save the rows with the IDs (all rows when none is given) into DIR, each named by its "
         "title made safe, as \"Save marked rows to a folder...\" does; a link in DIR is replaced, "
         "never written through.",
         exportVerb,
         1,
         -1},
        {"delete",
         "ID...",
         1,
         -1,
         {},
         "Delete the rows and commit: all of them, or none when one cannot be deleted.",
         deleteVerb,
         0,
         -1},
        {"rename",
         "ID TITLE",
         2,
         2,
         {},
         "Give the row a new title and commit; it is cut to 200 characters, and an empty title "
         "is refused.",
         renameVerb,
         0,
         1},
        {"backup",
         "FILE",
         1,
         1,
         {{"no-verify", 0, nullptr, "keep the backup without reading it back first"}},
         "Back up the database, while it stays in use, into FILE on this computer (a server's "
         "backup is streamed here). The file appears, or replaces the old one, only once "
         "complete and read back by a restore into a scratch database.",
         nullptr,
         -1,
         0,
         backupCommand},
        {"restore",
         "FILE NEWDB",
         2,
         2,
         {},
         "Make the new database NEWDB from the backup FILE (on a server, NEWDB is a path there); "
         "never replaces a file. Open it with BLOBINSERTS_DATABASE=NEWDB.",
         nullptr,
         -1,
         0,
         restoreCommand},
    };
    return table;
}

const Verb* verbNamed(const QString& name) {
    // Names are compared exactly, case included. nullptr tells parse to take the argument as a
    // file for the window.
    for (const Verb& verb : verbs())
        if (name == QLatin1String(verb.name)) return &verb;
    return nullptr;
}

// ---- Help and parsing

void printHelp() {
    QString text =
        QStringLiteral("Usage: blobinserts [FILE|FOLDER...]\n"
                       "       blobinserts [-v|-q] COMMAND [OPTION...] ARGUMENT...\n"
                       "Keeps files, typically MP3 or WAV audio, in a Firebird database.\n"
                       "Without a command it opens the window.\n\nCommands:\n");
    for (const Verb& verb : verbs()) {
        text += QStringLiteral("  %1 %2")
                    .arg(QLatin1String(verb.name), QLatin1String(verb.operands))
                    .trimmed() +
                QLatin1Char('\n');
        // The description wrapped at 76 columns.
        QString line = QStringLiteral("     ");
        // Every word brings its own leading space after the five-space indent. A word that would
        // push the line past 78 characters starts a new line.
        for (const QString& word : QString::fromUtf8(verb.description).split(QLatin1Char(' '))) {
            if (line.size() + 1 + word.size() > 78) {
                text += line + QLatin1Char('\n');
                line = QStringLiteral("     ");
            }
            line += QLatin1Char(' ') + word;
        }
        text += line + QLatin1Char('\n');
        for (const Option& option : verb.options) {
            // Options with a letter show as "-x, --name". Those without one get four spaces in
            // place of the short form so that the long names line up.
            QString name =
                option.letter
                    ? QStringLiteral("-%1, --%2")
                          .arg(QString(QLatin1Char(option.letter)), QLatin1String(option.name))
                    : QStringLiteral("    --%1").arg(QLatin1String(option.name));
            if (option.value) name += QLatin1Char(' ') + QLatin1String(option.value);
            // A field width of -20 pads the name on the right, so the descriptions start in one
            // column.
            text += QStringLiteral("      %1  %2\n")
                        .arg(name, -20)
                        .arg(QLatin1String(option.description));
        }
    }
    text += QStringLiteral(
        "\nOptions:\n"
        "  -v, --verbose  progress on standard error (a line per file if no terminal)\n"
        "  -q, --quiet    say nothing but errors\n"
        "  -h, --help     show this help\n"
        "      --version  show the version\n"
        "\nThe database is BLOBINSERTS_DATABASE (default: test.gdb in the current folder),\n"
        "with ISC_USER and ISC_PASSWORD; see blobinserts(1).\n"
        "Exit status: 0 done, 1 something failed (named on standard error),\n"
        "2 a usage error, 128+N ended by signal N (nothing uncommitted was kept).\n");
    std::fputs(qPrintable(text), stdout);
}

// Qt's own options, which the window takes; those with a value.
bool isQtOption(const QString& arg, bool& takesValue) {
    static const QStringList withValue = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qmljsdebugger",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "session",
                                          "display",
                                          "geometry",
                                          "style",
                                          "stylesheet",
                                          "name",
                                          "title",
                                          "visual",
                                          "fn",
                                          "font",
                                          "bg",
                                          "background",
                                          "fg",
                                          "foreground",
                                          "btn",
                                          "button",
                                          "im",
                                          "inputstyle"};
    static const QStringList flags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    // Only single-dash arguments can be Qt options, so "--style" is treated as an unknown option.
    if (!arg.startsWith(QLatin1Char('-')) || arg.startsWith(QLatin1String("--"))) return false;
    const QString name = arg.mid(1);
    // A value-taking option tells parse to skip the argument after it as its value.
    takesValue = withValue.contains(name);
    return takesValue || flags.contains(name);
}

// The verb's options and operands after its name.
Request parseVerb(const Verb& verb, const QStringList& args, int verbosity) {
    Request request;
    request.kind = Request::Kind::Verb;
    request.verb = &verb;
    request.verbosity = verbosity;
    bool operandsOnly = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // A bare "-" is an operand, and save's -o takes it to mean standard output. Everything
        // after "--" is an operand as well.
        if (operandsOnly || arg == QLatin1String("-") || !arg.startsWith(QLatin1Char('-'))) {
            request.arguments << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            operandsOnly = true;
            continue;
        }
        // The global -v and -q work after the verb too. The last one given wins.
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            request.verbosity = 2;
            continue;
        }
        if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            request.verbosity = 0;
            continue;
        }
        // --name, --name=value, -x, -xVALUE
        QString name = arg, value;
        bool inlineValue = false;
        const Option* found = nullptr;
        if (arg.startsWith(QLatin1String("--"))) {
            name = arg.mid(2);
            if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq >= 0) {
                value = name.mid(eq + 1);
                name.truncate(eq);
                inlineValue = true;
            }
            for (const Option& option : verb.options)
                if (name == QLatin1String(option.name)) found = &option;
        } else {
            // arg starts with '-' and is not "-" alone, so it has a second character for at(1) to
            // read.
            for (const Option& option : verb.options)
                if (option.letter && arg.at(1) == QLatin1Char(option.letter)) found = &option;
            if (found && arg.size() > 2) {
                // Extra characters after a flag's letter make it unknown, so "-kx" fails while
                // "-ofile" gives --output the value "file".
                if (!found->value) found = nullptr;
                value = arg.mid(2);
                inlineValue = true;
            }
        }
        if (!found)
            return usageError(
                QStringLiteral("%1: unknown option %2").arg(QLatin1String(verb.name), arg));
        if (found->value && !inlineValue) {
            // A value not given inline is taken from the next argument, even one that starts with
            // '-', as in "-o -".
            if (++i >= args.size())
                return usageError(
                    QStringLiteral("%1: %2 needs %3")
                        .arg(QLatin1String(verb.name), arg, QLatin1String(found->value)));
            value = args[i];
        } else if (!found->value && inlineValue) {
            return usageError(QStringLiteral("%1: %2 takes no value")
                                  .arg(QLatin1String(verb.name), QLatin1String(found->name)));
        }
        // A flag is stored with an empty value, and a repeated option keeps its last value.
        request.options.insert(QLatin1String(found->name), value);
    }
    const int count = int(request.arguments.size());
    if (count < verb.minOperands)
        return usageError(QStringLiteral("%1: missing %2")
                              .arg(QLatin1String(verb.name), QLatin1String(verb.operands)));
    if (verb.maxOperands >= 0 && count > verb.maxOperands)
        return usageError(QStringLiteral("%1: too many arguments (%1 %2)")
                              .arg(QLatin1String(verb.name), QLatin1String(verb.operands)));
    // The ID syntax is checked here so that a bad ID is a usage error with status 2 before any
    // connection is made.
    if (verb.firstId >= 0) {
        qint64 id = 0;
        for (const QString& operand : request.arguments.mid(verb.firstId, verb.ids))
            if (!parseId(operand, id))
                return usageError(QStringLiteral("%1: not an ID: %2")
                                      .arg(QLatin1String(verb.name), escapedTitle(operand)));
    }
    return request;
}

} // namespace

// Backslash is doubled so that every escape can be told apart from literal text.
QString escapedTitle(const QString& title) {
    QString out;
    out.reserve(title.size());
    for (const QChar c : title) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\':
            out += QLatin1String("\\\\");
            continue;
        case u'\n':
            out += QLatin1String("\\n");
            continue;
        case u'\t':
            out += QLatin1String("\\t");
            continue;
        case u'\r':
            out += QLatin1String("\\r");
            continue;
        default:
            break;
        }
        // Control characters become \x with two or more hex digits: U+001B gives \x1b and U+0085
        // gives \x85.
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

Request parse(int argc, char* argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    Request window;
    int verbosity = 1;
    // Help, version and verbosity are taken anywhere before the verb. The verbosity found so far
    // carries into parseVerb.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            printHelp();
            Request done;
            done.kind = Request::Kind::Done;
            return done;
        }
        if (arg == QLatin1String("--version")) {
            std::printf("%s %s\n", kProgram, kVersion);
            Request done;
            done.kind = Request::Kind::Done;
            return done;
        }
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            verbosity = 2;
            continue;
        }
        if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            verbosity = 0;
            continue;
        }
        // The window's: Qt's options, and the paths to store once it opens.
        bool takesValue = false;
        if (isQtOption(arg, takesValue)) {
            i += takesValue ? 1 : 0;
            continue;
        }
        if (arg.startsWith(QLatin1Char('-')))
            return usageError(QStringLiteral("unknown option %1").arg(arg));
        // A verb name ends the scan wherever it stands, so any files gathered before it are
        // dropped: "a.mp3 list" runs list.
        if (const Verb* verb = verbNamed(arg)) return parseVerb(*verb, args.mid(i + 1), verbosity);
        // Only the first file must exist or be a link, which lets a mistyped verb read as an
        // unknown command. The later files are not checked.
        if (window.files.isEmpty() && !QFileInfo::exists(arg) && !QFileInfo(arg).isSymLink())
            return usageError(QStringLiteral("unknown command %1").arg(arg));
        window.files << arg;
    }
    return window;
}

namespace {

// The verb's thread: a session of its own, whatever the verb left uncommitted rolled back.
int runSession(const Request& request, const db::Settings& settings, std::stop_token stop,
               Reporter& reporter) {
    // Runs on whichever thread calls it and owns the session for the verb's whole run.
    db::Session session;
    session.connection().setParams(settings.connectionParams());
    session.script().setText(db::Script::creationScript());
    // Runs before every connect, so a missing database is created from the creation script.
    session.connection().beforeConnect = [&session](db::Connection&) {
        session.script().createDatabaseIfMissing();
    };
    Job job{request, session, stop, reporter};
    // Stays 1 if the verb throws before returning a status.
    int status = 1;
    bool lost = false;
    try {
        session.work(
            [&] {
                try {
                    status = request.verb->run(job);
                } catch (const db::Error& e) {
                    // Only a local database in use gets the message that names the process holding
                    // it. Anything else goes on to the outer handlers.
                    if (!e.isDatabaseInUse() || !session.connection().isLocal()) throw;
                    const QString database = session.connection().databaseName();
                    job.fail(ui::databaseInUseMessage(database, db::otherProcessHolding(database)));
                    status = 1;
                }
            },
            lost);
    } catch (const db::Error& e) {
        job.fail(e);
        status = 1;
    } catch (const std::exception& e) {
        job.fail(QString::fromUtf8(e.what()));
        status = 1;
    }
    // The progress line is closed before the session ends, so messages from the end start on a
    // clean line.
    reporter.end();
    try {
        // end runs through work with the same lost flag. Its failures are ignored and the verb's
        // status is kept.
        session.work([&] { session.end(); }, lost);
    } catch (const std::exception&) {
        // Detaching failed: the engine undoes what the attachment held.
    }
    return status;
}

} // namespace

int runHere(const Request& request, const db::Settings& settings) {
    Reporter reporter(request.verbosity);
    // A default stop_token can never be stopped, and without the ticker only end() ever draws
    // progress.
    return runSession(request, settings, {}, reporter);
}

int run(const Request& request, int& argc, char* argv[], const db::Settings& settings) {
    // Also needed by the runAlone verbs, whose signal handling uses an event loop.
    QCoreApplication app(argc, argv);
    if (request.verb->runAlone) {
        QStringList args = request.arguments;
        // Options are turned back into --name followed by any value. For example, backup x.fbk
        // --no-verify becomes ["x.fbk", "--no-verify"], which backupCommand parses again.
        for (auto it = request.options.cbegin(); it != request.options.cend(); ++it) {
            args << QStringLiteral("--") + it.key();
            if (!it.value().isEmpty()) args << it.value();
        }
        return request.verb->runAlone(args);
    }
    ui::ExitSignals exitSignals;
    std::stop_source stop;
    Reporter reporter(request.verbosity);
    QObject::connect(&exitSignals, &ui::ExitSignals::caught, &app, [&stop] {
        stop.request_stop();
        // An engine call that does not return keeps the program no longer than this.
        QTimer::singleShot(kEndWaitMs, [] {
            std::fflush(nullptr);
            ::_exit(128 + ui::caughtSignal());
        });
    });
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&reporter] { reporter.show(); });
    // show also checks the verbosity itself, but without -v the timer never starts.
    if (request.verbosity >= 2) ticker.start(kProgressMs);

    std::atomic<int> status{1};
    std::thread worker([&] {
        status = runSession(request, settings, stop.get_token(), reporter);
        // Queued so that the exit runs inside app.exec. QCoreApplication::exit does nothing while
        // no event loop runs, and the worker may finish before exec starts.
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    std::fflush(nullptr);
    // A caught signal overrides the verb's own status, even 0.
    if (const int signal = ui::caughtSignal()) return 128 + signal;
    return status;
}

} // namespace cli
