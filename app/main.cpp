#include "app/BackupCommands.h"
#include "db/Client.h"
#include "db/Connection.h"
#include "db/Settings.h"
#include "ui/FRM_BlobInserts.h"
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

} // namespace

int main(int argc, char* argv[]) {
    ui::catchExitSignals();
    const db::Settings settings = db::Settings::fromEnvironment();
    // One lock folder per database: a process that died inside the engine on one database
    // holds up no other.
    db::Connection probe;
    probe.setParams(settings.connectionParams());
    if (probe.isLocal()) db::Client::useUserLockFolder(probe.databaseName());
    // A missing client library is reported by the first connect, not here.
    db::Client::load();
    if (argc > 1 &&
        (argv[1] == std::string_view("backup") || argv[1] == std::string_view("restore"))) {
        QCoreApplication app(argc, argv);
        const QStringList args = app.arguments().mid(2);
        return argv[1][0] == 'b' ? backupCommand(args) : restoreCommand(args);
    }
    g_qtHandler = qInstallMessageHandler(quietMessages);
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/blobinserts.png")));
    TfrmSonacrate window(settings);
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
