#include "ui/Player.h"

#include "ui/GrowingFile.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QAudioSink>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <signal.h>
#include <stdexcept>

namespace ui {

namespace {

constexpr QFile::Permissions ownerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool isRunning(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Copies of another instance that still runs are its own; the rest were left by a crash.
void removeLeftovers() {
    const QString folder = Player::temporaryFolder();
    if (folder.isEmpty()) return;
    static const QRegularExpression owner(QStringLiteral("^play-(\\d+)-"));
    const QDir dir(folder);
    // System: a dangling link is no Files entry.
    for (const QFileInfo& entry : dir.entryInfoList({Player::temporaryPattern()},
                                                    QDir::Files | QDir::System | QDir::Hidden)) {
        const QRegularExpressionMatch match = owner.match(entry.fileName());
        if (match.hasMatch() && isRunning(match.captured(1).toLongLong())) continue;
        QFile::remove(entry.filePath());
    }
}

QString notAudio() {
    return Player::tr("Cannot play this file: it is not audio, or its format is not supported");
}

// Qt connects to the sound server once per process and never again (Qt 6.4): a server that
// was not running at the first query stays unseen until the program starts again.
QString noOutput() {
    return Player::tr("Cannot play: no audio output device was found. Check that the sound "
                      "system is running, then start the program again");
}

// Whether Qt can still open an output on the device. Its device list outlives a sound server
// that went away, while GStreamer's sink then fails like a file it cannot read.
bool outputOpens(const QAudioDevice& device) {
    QAudioSink sink(device, device.preferredFormat());
    const QIODevice* io = sink.start();
    const bool opens = io && sink.error() == QAudio::NoError;
    sink.stop();
    return opens;
}

} // namespace

Player::Player(QObject* parent) : QObject(parent) {
    removeLeftovers();
    // The first media player of a process loads GStreamer and its plugins, and the first
    // device query connects to the sound server: tens of milliseconds, spent here rather than
    // between a double-click and its sound.
    (void)QMediaDevices::defaultAudioOutput();
    { QMediaPlayer warmUp; }
    m_audibleCheck.setTimerType(Qt::PreciseTimer);
    m_audibleCheck.setInterval(5);
    connect(&m_audibleCheck, &QTimer::timeout, this, &Player::checkAudible);
    m_feedCheck.setTimerType(Qt::PreciseTimer);
    m_feedCheck.setInterval(2);
    connect(&m_feedCheck, &QTimer::timeout, this, &Player::checkFeed);
}

Player::~Player() {
    release();
}

QString Player::temporaryFolder() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty()) return {};
    const QString folder = cache + QStringLiteral("/playback");
    QDir dir;
    if (!dir.exists(folder)) {
        dir.mkpath(cache);
        dir.mkdir(folder, ownerOnly);
    }
    // Also when an older folder has a wider mode.
    QFile::setPermissions(folder, ownerOnly);
    return folder;
}

QString Player::temporaryPattern() {
    return QStringLiteral("play-*.tmp");
}

QString Player::createTemporaryFile() {
    const QString folder = temporaryFolder();
    if (folder.isEmpty())
        throw std::runtime_error(
            tr("Cannot make a copy to play: the system names no cache folder").toStdString());
    // The PID tells a start whether the copy belongs to a program still running.
    QTemporaryFile file(QStringLiteral("%1/play-%2-XXXXXX.tmp")
                            .arg(folder)
                            .arg(QCoreApplication::applicationPid()));
    file.setAutoRemove(false);
    if (!file.open())
        throw std::runtime_error(tr("Cannot make a copy to play in %1: %2")
                                     .arg(QDir::toNativeSeparators(folder), file.errorString())
                                     .toStdString());
    return file.fileName();
}

void Player::play(const QString& temporaryFile, int row, std::shared_ptr<CopyFeed> feed) {
    release();
    m_file = temporaryFile;
    m_feed = std::move(feed);
    if (!QFileInfo(temporaryFile).isFile()) {
        fail(tr("Cannot play: the copy to play, %1, is missing")
                 .arg(QDir::toNativeSeparators(temporaryFile)));
        return;
    }
    // Without one, GStreamer would play into a sink that goes nowhere and report success.
    if (QMediaDevices::defaultAudioOutput().isNull()) {
        fail(noOutput());
        return;
    }
    setRow(row);
    if (!m_feed) {
        startMedia();
        return;
    }
    setLoading(true);
    m_feedCheck.start();
    checkFeed();
}

void Player::startMedia() {
    auto* player = new QMediaPlayer(this);
    auto* output = new QAudioOutput(QMediaDevices::defaultAudioOutput(), player);
    player->setAudioOutput(output);
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus status) { onStatus(player, status); });
    connect(player, &QMediaPlayer::errorOccurred, this,
            [this, player](QMediaPlayer::Error error, const QString& text) {
                onError(player, error, text);
            });
    connect(player, &QMediaPlayer::positionChanged, this, &Player::checkAudible);
    connect(player, &QMediaPlayer::positionChanged, this, &Player::positionChanged);
    connect(player, &QMediaPlayer::durationChanged, this, &Player::durationChanged);
    m_player = player;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(m_file).absoluteFilePath());
    // Either call can report an error at once, which releases the player, and a handler of
    // failed() may even have started another play.
    if (m_feed && !m_feed->complete()) {
        m_device = new GrowingFile(m_file, m_feed, player);
        if (!m_device->open(QIODevice::ReadOnly)) {
            fail(tr("Cannot play: the copy to play cannot be read: %1")
                     .arg(m_device->errorString()));
            return;
        }
        player->setSourceDevice(m_device, url);
    } else {
        player->setSource(url);
    }
    if (m_player != player) return;
    player->play();
    if (m_player != player) return;
    m_audibleCheck.start();
}

void Player::seek(qint64 ms) {
    if (!isPlaying()) return;
    if (m_player && m_player->duration() > 0) ms = std::clamp<qint64>(ms, 0, m_player->duration());
    if (m_feed && !m_feed->complete() && !copiedTo(ms)) {
        m_pendingSeek = ms;
        setLoading(true);
        m_feedCheck.start();
        return;
    }
    m_pendingSeek = -1;
    if (m_player) m_player->setPosition(ms);
    setLoading(!m_player);
}

bool Player::copiedTo(qint64 ms) const {
    if (!m_player || m_player->duration() <= 0) return false;
    // Bytes by time, as a constant rate has them; the margin covers a header and a frame.
    const qint64 total = m_feed->total();
    const double share =
        double(std::clamp<qint64>(ms, 0, m_player->duration())) / double(m_player->duration());
    return m_feed->done() >= std::min(total, qint64(share * double(total)) + headStart);
}

void Player::checkFeed() {
    if (!m_feed) {
        m_feedCheck.stop();
        return;
    }
    if (m_feed->failed()) {
        release();
        setRow(-1);
        return;
    }
    if (!m_player) {
        const qint64 total = m_feed->total();
        if (!m_feed->complete() && (total <= 0 || m_feed->done() < std::min(total, firstPart)))
            return;
        startMedia();
        if (!m_player) return;
    }
    if (m_pendingSeek >= 0 && (m_feed->complete() || copiedTo(m_pendingSeek))) {
        if (m_player->duration() <= 0) return; // the position is set once the media is loaded
        m_player->setPosition(std::exchange(m_pendingSeek, -1));
    }
    setLoading(m_pendingSeek >= 0);
    if (m_feed->complete() && m_pendingSeek < 0) m_feedCheck.stop();
}

void Player::setLoading(bool loading) {
    if (loading == m_loading) return;
    m_loading = loading;
    emit loadingChanged(loading);
}

void Player::stop() {
    if (!isPlaying()) return;
    release();
    setRow(-1);
}

bool Player::isPlaying() const {
    // A feed without a media player yet waits for the copy's first part.
    return m_player != nullptr || m_feed != nullptr;
}

int Player::playingRow() const {
    return m_row;
}

qint64 Player::position() const {
    return m_player ? m_player->position() : 0;
}

qint64 Player::duration() const {
    return m_player ? m_player->duration() : 0;
}

void Player::pause() {
    if (!m_player || m_paused) return;
    m_paused = true;
    m_player->pause();
    emit pausedChanged(true);
}

void Player::resume() {
    if (!m_player || !m_paused) return;
    m_paused = false;
    m_player->play();
    emit pausedChanged(false);
}

bool Player::isPaused() const {
    return m_paused;
}

void Player::release() {
    m_audibleCheck.stop();
    m_feedCheck.stop();
    // The copy has no use any more.
    if (m_feed) m_feed->stop.request_stop();
    m_feed.reset();
    m_device = nullptr;
    m_pendingSeek = -1;
    m_loading = false;
    if (m_player) {
        m_player->disconnect(this);
        // After an error the media player still says it plays; stop() ends its pipeline.
        m_player->stop();
        // Later: this may run inside one of its own signals.
        m_player->deleteLater();
        m_player = nullptr;
    }
    if (!m_file.isEmpty()) {
        QFile::remove(m_file);
        m_file.clear();
    }
    m_loaded = false;
    m_audible = false;
    m_paused = false;
}

void Player::fail(const QString& message) {
    release();
    setRow(-1);
    emit failed(message);
}

void Player::setRow(int row) {
    if (row == m_row) return;
    m_row = row;
    emit playingRowChanged(row);
}

void Player::onStatus(QMediaPlayer* player, QMediaPlayer::MediaStatus status) {
    if (player != m_player) return;
    switch (status) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferedMedia:
        // An image or a video without sound loads as well, and would "play" in silence.
        if (!player->hasAudio()) {
            fail(notAudio());
            return;
        }
        m_loaded = true;
        // Probing is over: from now on a read past the copy waits for it.
        if (m_device) m_device->setProbing(false);
        checkAudible();
        break;
    case QMediaPlayer::InvalidMedia:
        fail(notAudio());
        break;
    case QMediaPlayer::EndOfMedia: {
        const int row = m_row;
        stop();
        emit ended(row);
        break;
    }
    default:
        break;
    }
}

void Player::onError(QMediaPlayer* player, QMediaPlayer::Error error, const QString& text) {
    if (player != m_player) return;
    // A read that waited for a copy which failed meanwhile: the copy's error is the one to tell.
    if (m_feed && m_feed->failed()) {
        release();
        setRow(-1);
        return;
    }
    // GStreamer reports what it cannot read or decode as a resource error while loading, and
    // a sink that cannot reach the sound server as well.
    if (error == QMediaPlayer::FormatError || (error == QMediaPlayer::ResourceError && !m_loaded))
        fail(outputOpens(QMediaDevices::defaultAudioOutput()) ? notAudio() : noOutput());
    else
        fail(tr("Playback failed: %1").arg(text));
}

void Player::checkAudible() {
    if (m_audible || !m_loaded || !m_player) return;
    if (m_player->playbackState() != QMediaPlayer::PlayingState || m_player->position() <= 0)
        return;
    m_audible = true;
    m_audibleCheck.stop();
    emit audible();
}

} // namespace ui
