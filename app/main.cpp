#include "app/CommandLine.h"
#include "db/Client.h"
#include "db/Connection.h"
#include "db/Settings.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/HandOff.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

QtMessageHandler g_qtHandler = nullptr;

// Qt looks for a session runtime folder while it starts and warns when there is none; the
// program keeps nothing there, so the warning only alarms. Qt Multimedia warns when no sound
// server answers; playing then says so in the error box, where the user sees it.
void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg &&
        (text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")) ||
         text.startsWith(QLatin1String("PulseAudioService: pa_context_connect() failed"))))
        return;
    g_qtHandler(type, context, text);
}

// How long the end waits for the engine to roll back and detach.
constexpr int kEndWaitMs = 1500;

// The engine's lock folder and root, then the client library: a window and a command on one
// local database share it.
void prepareEngine(const db::Settings& settings) {
    // One lock folder per database: a process that died inside the engine on one database
    // holds up no other.
    db::Connection probe;
    probe.setParams(settings.connectionParams());
    if (probe.isLocal()) db::Client::useUserLockFolder(probe.databaseName());
    // A missing client library is reported by the first connect, not here.
    db::Client::load();
}

// The window, which stores the files given on the command line.
int startWindow(int& argc, char* argv[], const db::Settings& settings) {
    g_qtHandler = qInstallMessageHandler(quietMessages);
    QApplication app(argc, argv);
    // Where QSettings keeps the list's columns and order.
    app.setOrganizationName(QStringLiteral("blobinserts"));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/blobinserts.png")));
    // "Open with" while a window is open on this database: that window stores the files.
    const QStringList files = ui::fileArguments(app.arguments());
    const QString handOffPath = ui::HandOff::socketPath(settings);
    if (const auto status = ui::handOver(handOffPath, files)) return *status;
    TfrmSonacrate window(settings);
    ui::HandOff handOff(handOffPath);
    QObject::connect(&handOff, &ui::HandOff::received, &window, &TfrmSonacrate::takeHandedFiles);
    window.storeWhenOpen(files);
    ui::ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ui::ExitSignals::caught, &window, &TfrmSonacrate::endBySignal);
    window.show();
    int status = ui::exitStatus(app.exec());
    if (status == 0) status = window.closingStatus();
    // An engine that does not return (a server that stopped answering, a lock held by a dead
    // process) must not keep the program: the engine undoes what a lost attachment held.
    if (!window.finish(kEndWaitMs)) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    ui::catchExitSignals();
    const cli::Request request = cli::parse(argc, argv);
    if (request.kind == cli::Request::Kind::Done) return request.status;
    const db::Settings settings = db::Settings::fromEnvironment();
    prepareEngine(settings);
    if (request.kind == cli::Request::Kind::Verb) return cli::run(request, argc, argv, settings);
    return startWindow(argc, argv, settings);
}
