#include "db/Client.h"
#include "ui/FRM_BlobInserts.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[]) {
    // A missing client library is reported by the first connect, not here.
    db::Client::useUserLockFolder();
    db::Client::load();
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/blobinserts.png")));
    TfrmSonacrate window;
    window.show();
    return app.exec();
}
