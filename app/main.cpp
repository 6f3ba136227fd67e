#include "db/Client.h"
#include "ui/FRM_BlobInserts.h"
#include "ui/Signals.h"

#include <QApplication>
#include <QIcon>

namespace {

QtMessageHandler g_qtHandler = nullptr;

// Qt looks for a session runtime folder while it starts and warns when there is none; the
// program keeps nothing there, so the warning only alarms.
void quietStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    g_qtHandler(type, context, text);
}

} // namespace

int main(int argc, char* argv[]) {
    ui::catchExitSignals();
    db::Client::useUserLockFolder();
    // A missing client library is reported by the first connect, not here.
    db::Client::load();
    g_qtHandler = qInstallMessageHandler(quietStartMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/blobinserts.png")));
    TfrmSonacrate window;
    ui::ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ui::ExitSignals::caught, &window, &TfrmSonacrate::endBySignal);
    window.show();
    return ui::exitStatus(app.exec());
}
