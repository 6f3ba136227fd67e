#pragma once

#include "db/Settings.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace ui {

// What happens to files handed in and dragged out ("blobinserts.files"; info is off unless
// QT_LOGGING_RULES turns it on).
Q_DECLARE_LOGGING_CATEGORY(lcFiles)

// The user's own folder for the program's sockets and scratch files: "blobinserts" under the
// session's runtime folder, else under the cache folder; empty when there is neither.
QString userFolder();

// The files named on the command line ("Open with" from a file manager gives them so): the
// arguments after the program's name as absolute paths, file: URLs as their local paths. None
// when the first argument starts with "-" (an option or a verb of the command line).
QStringList fileArguments(const QStringList& arguments);

// Files handed from a second start of the program to a window already open on the same
// database. The window listens on a local socket in the user's runtime folder (else the cache
// folder), named by a hash of the user and the database, which only the user can connect to;
// a second start sends it the paths, waits for its word and ends.
class HandOff : public QObject {
    Q_OBJECT
public:
    // The socket's path for these settings: one per user and database, wherever it is named
    // from.
    static QString socketPath(const db::Settings& settings);

    enum class Given {
        Taken,    // a window has them
        NoWindow, // nobody listens: this start becomes the window
        NoAnswer, // a window took the connection but never said it has them
    };
    // Sends the paths to the window listening at path; waits at most ms for its word.
    static Given give(const QString& path, const QStringList& files, int ms = 10000);

    // Listens at path unless another window answers there already; received() tells each
    // hand-off once its files are read in full.
    explicit HandOff(const QString& path, QObject* parent = nullptr);
    ~HandOff() override;
    bool isListening() const;

signals:
    void received(const QStringList& files);

private:
    void accept();
    void read(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
};

// Hands the files of the command line (if any) to a window at path: the exit status when that
// ends this start (0: the window has them; 1: it took them but never answered, said on
// stderr), nothing when this start is to be the window.
std::optional<int> handOver(const QString& path, const QStringList& files);

} // namespace ui
