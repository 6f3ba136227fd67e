#include "ui/HandOff.h"

#include "db/Connection.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QUrl>
#include <QtEndian>
#include <cstdio>
#include <unistd.h>

namespace ui {

Q_LOGGING_CATEGORY(lcFiles, "blobinserts.files", QtWarningMsg)

namespace {

// Reads the length, then that many bytes holding the list; a longer message is refused.
constexpr quint32 kMaxMessage = 64 * 1024 * 1024;
constexpr char kTaken = 'y';

// The database as one name whichever folder it was named from: a local file by its folder's
// real path, a server's by what the client library is given.
QString databaseIdentity(const db::Settings& settings) {
    db::Connection connection;
    connection.setParams(settings.connectionParams());
    if (!connection.isLocal()) return QStringLiteral("remote:") + connection.databaseName();
    const QFileInfo file(connection.param(QStringLiteral("PATH")));
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    return QStringLiteral("local:") + (folder.isEmpty() ? file.absolutePath() : folder) +
           QLatin1Char('/') + file.fileName();
}

QByteArray message(const QStringList& files) {
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << files;
    QByteArray framed(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), framed.data());
    return framed + body;
}

} // namespace

QString userFolder() {
    const QString base = QStandardPaths::writableLocation(
        qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") ? QStandardPaths::RuntimeLocation
                                                     : QStandardPaths::GenericCacheLocation);
    return base.isEmpty() ? base : base + QStringLiteral("/blobinserts");
}

QStringList fileArguments(const QStringList& arguments) {
    QStringList files;
    if (arguments.size() < 2 || arguments.at(1).startsWith(QLatin1Char('-'))) return files;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        const QUrl url(argument);
        const QString path = argument.startsWith(QLatin1String("file:")) && url.isLocalFile()
                                 ? url.toLocalFile()
                                 : argument;
        // As given otherwise: a name that is not there is listed by the run's error box.
        files << (path.isEmpty() ? path : QFileInfo(path).absoluteFilePath());
    }
    return files;
}

QString HandOff::socketPath(const db::Settings& settings) {
    const QString base = userFolder();
    if (base.isEmpty()) return {};
    const QByteArray key =
        QByteArray::number(quint64(::getuid())) + '\n' + databaseIdentity(settings).toUtf8();
    return base + QStringLiteral("/open-") +
           QString::fromLatin1(
               QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
}

HandOff::Given HandOff::give(const QString& path, const QStringList& files, int ms) {
    if (path.isEmpty()) return Given::NoWindow;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(ms)) return Given::NoWindow;
    socket.write(message(files));
    // Once sent, the files are the window's: this start must not store them too, answer or not.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(ms)) return Given::NoAnswer;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(ms)) return Given::NoAnswer;
    char answer = 0;
    socket.getChar(&answer);
    return answer == kTaken ? Given::Taken : Given::NoAnswer;
}

HandOff::HandOff(const QString& path, QObject* parent) : QObject(parent) {
    if (path.isEmpty()) return;
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder)) return;
    m_server = new QLocalServer(this);
    // Owner only: another user's process cannot connect, let alone listen in its place.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &HandOff::accept);
    if (m_server->listen(path)) return;
    // A socket left by a window that died answers nobody; one that answers is another
    // window's, which keeps it.
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (!probe.waitForConnected(1000)) {
            QLocalServer::removeServer(path);
            if (m_server->listen(path)) return;
        }
    }
    delete m_server;
    m_server = nullptr;
}

HandOff::~HandOff() = default;

bool HandOff::isListening() const {
    return m_server && m_server->isListening();
}

void HandOff::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        read(socket);
    }
}

void HandOff::read(QLocalSocket* socket) {
    if (socket->bytesAvailable() < 4) return;
    char head[4];
    socket->peek(head, 4);
    const quint32 length = qFromBigEndian<quint32>(head);
    if (length > kMaxMessage) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(4 + length)) return;
    socket->skip(4);
    const QByteArray body = socket->read(length);
    QDataStream in(body);
    in.setVersion(QDataStream::Qt_6_0);
    QStringList files;
    in >> files;
    if (in.status() != QDataStream::Ok) {
        socket->abort();
        return;
    }
    // Said before they are stored: the sender only needs to know that they are here.
    socket->putChar(kTaken);
    socket->flush();
    socket->disconnectFromServer();
    if (!files.isEmpty()) emit received(files);
}

std::optional<int> handOver(const QString& path, const QStringList& files) {
    if (files.isEmpty()) return std::nullopt;
    switch (HandOff::give(path, files)) {
    case HandOff::Given::Taken:
        return 0;
    case HandOff::Given::NoAnswer:
        // It may store them yet: another window would store them twice.
        std::fprintf(stderr, "%s\n",
                     qPrintable(QObject::tr("The blobinserts window open on this database did "
                                            "not answer; the files were not stored here.")));
        return 1;
    case HandOff::Given::NoWindow:
        break;
    }
    return std::nullopt;
}

} // namespace ui
