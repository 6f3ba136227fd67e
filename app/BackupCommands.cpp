/*
 * Implements the backup and restore verbs of the command line. Each parses its operands, takes the
 * connection parameters from the environment's settings and hands the engine call to runStoppable.
 * The main thread then waits in an event loop where the exit signals arrive, while the call runs
 * on a worker thread. A caught signal only requests a stop through the token the call receives,
 * and the exit status is settled once the worker has been joined.
 */
#include "app/BackupCommands.h"

#include "db/Backup.h"
#include "db/Connection.h"
#include "db/Settings.h"
#include "ui/Feedback.h"
#include "ui/Signals.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <thread>

namespace {

void say(FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", qPrintable(text));
}

int usage(const char* line) {
    std::fprintf(stderr, "usage: %s %s\n", qPrintable(QCoreApplication::applicationName()), line);
    return 2;
}

// Runs work on a thread of its own while the event loop hears the exit signals, which stop it.
int runStoppable(const std::function<db::Outcome(std::stop_token)>& work,
                 const std::function<void()>& done) {
    ui::ExitSignals exits;
    QEventLoop loop;
    std::stop_source stop;
    // The lambda runs on the loop's thread and only flips the token, so the work notices the stop
    // at its next check of the token.
    QObject::connect(&exits, &ui::ExitSignals::caught, &loop, [&] { stop.request_stop(); });
    int status = 0;
    QString failure;
    // Starting at Cancelled means that work which throws leaves done uncalled, because outcome is
    // never set to Finished.
    db::Outcome outcome = db::Outcome::Cancelled;
    std::thread worker([&] {
        try {
            outcome = work(stop.get_token());
        } catch (const db::Error& e) {
            failure = ui::errorMessage(e);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        // The quit is posted only after outcome or failure has been written, so exec returns once
        // the work is over, whichever way it ended.
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    loop.exec();
    worker.join();
    if (!failure.isEmpty()) {
        say(stderr, failure);
        status = 1;
    } else if (outcome == db::Outcome::Finished) {
        done();
    }
    // A caught signal decides the status even when the work finished or failed. For example,
    // SIGINT (2) gives 130.
    return ui::caughtSignal() ? 128 + ui::caughtSignal() : status;
}

} // namespace

int backupCommand(const QStringList& args) {
    QStringList files = args;
    // removeAll returns how many copies it took out, so any number of --no-verify turns the check
    // off, and none of them counts as an operand.
    const bool verify = !files.removeAll(QStringLiteral("--no-verify"));
    if (files.size() != 1 || files[0].startsWith(QLatin1Char('-')))
        return usage("backup FILE [--no-verify]");
    const QStringList params = db::Settings::fromEnvironment().connectionParams();
    const QString target = files[0];
    return runStoppable(
        [&](std::stop_token stop) { return db::backup(params, target, nullptr, stop, verify); },
        [] {});
}

int restoreCommand(const QStringList& args) {
    if (args.size() != 2 || args[0].startsWith(QLatin1Char('-')) ||
        args[1].startsWith(QLatin1Char('-')))
        return usage("restore FILE NEWDB");
    const QStringList params = db::Settings::fromEnvironment().connectionParams();
    db::Connection named;
    named.setParams(params);
    // Left empty for a local database, so the restored text names a server only when there is one.
    const QString server = named.isLocal() ? QString() : named.param(QStringLiteral("SERVER"));
    return runStoppable(
        [&](std::stop_token stop) { return db::restore(args[0], args[1], params, nullptr, stop); },
        [&] { say(stdout, ui::restoredText(args[1], server)); });
}
