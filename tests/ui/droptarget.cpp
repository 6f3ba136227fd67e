// A drop target of its own process, as a file manager is: a window that takes file URIs,
// copies each file into the folder named by its argument as it arrives (the bytes a file
// manager would get), and prints "dropped NAME" for each and "done N" after them. It prints
// "ready" once its window is shown.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

class Target : public QWidget {
public:
    explicit Target(const QString& folder) : m_folder(folder) { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        int copied = 0;
        for (const QUrl& url : event->mimeData()->urls()) {
            const QString name = QFileInfo(url.toLocalFile()).fileName();
            if (!url.isLocalFile() ||
                !QFile::copy(url.toLocalFile(), QDir(m_folder).filePath(name)))
                std::printf("failed %s\n", qPrintable(url.toString()));
            else
                ++copied;
            std::printf("dropped %s\n", qPrintable(name));
        }
        std::printf("done %d\n", copied);
        std::fflush(stdout);
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void showEvent(QShowEvent*) override {
        QTimer::singleShot(0, this, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
    }

private:
    QString m_folder;
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    Target target(QString::fromLocal8Bit(argv[1]));
    target.setWindowTitle(QStringLiteral("droptarget"));
    // Right of the program's window, which is centred on a 1280 x 1024 screen.
    target.setGeometry(1000, 20, 250, 250);
    target.show();
    return app.exec();
}
