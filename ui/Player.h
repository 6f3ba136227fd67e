#pragma once

#include <QMediaPlayer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace ui {

struct CopyFeed;
class GrowingFile;

// Plays one stored file at a time from a temporary copy, which it owns: the copy is removed
// when its playback stops for any reason (stop(), end of media, an error, a new play(), the
// Player's destruction). Built on Qt Multimedia's GStreamer back end, output through the
// default audio device.
class Player : public QObject {
    Q_OBJECT
public:
    // Removes copies left in temporaryFolder() by an earlier run that ended without cleaning
    // up, and loads the media back end so that the first play starts as fast as the others.
    explicit Player(QObject* parent = nullptr);
    // Stops and removes the copy playing, without signals.
    ~Player() override;

    // The user's own folder (mode 0700) in the cache for the copies; made when missing. Empty
    // when the system names no cache location.
    static QString temporaryFolder();
    // The names the copies have there, as a wildcard: "play-*.tmp".
    static QString temporaryPattern();
    // Makes a new empty file of that pattern, readable only by the user, for the caller to
    // fill and hand to play(). Throws std::runtime_error with a message for the user when it
    // cannot be made.
    static QString createTemporaryFile();

    // Starts playing the file, stopping (and removing the copy of) whatever played before;
    // the file is removed when its playback stops. A failure, reported through failed(), also
    // removes it.
    // With a feed, the copy is still being written: the playback starts once its first part is
    // on disk and reads the rest as it comes; a copy that fails stops it without failed() (the
    // copy's own error is the one to tell), and the end of the playback stops the copy.
    void play(const QString& temporaryFile, int row, std::shared_ptr<CopyFeed> feed = {});
    // Moves the playback to ms from the start, kept within the media once its length is known;
    // also while paused. A point the copy has not reached yet is gone to once it has, loading
    // until then.
    void seek(qint64 ms);
    // Stops playing and removes the copy; nothing when nothing plays.
    void stop();

    // From play() until the playback stops, also while it is still loading.
    bool isPlaying() const;
    // The row given to play(), or -1 when nothing plays.
    int playingRow() const;
    // How far the playback is, in milliseconds; 0 when nothing plays.
    qint64 position() const;
    // The media's length in milliseconds; 0 until it is known, or when nothing plays.
    qint64 duration() const;

    // Holds the playback where it is; nothing when nothing plays or it is paused already.
    void pause();
    // Continues a paused playback from where it was held.
    void resume();
    // Paused since pause(); false once resumed or stopped.
    bool isPaused() const;
    // Waiting for the copy: its first part, or the point of a seek.
    bool isLoading() const { return m_loading; }

    // Bytes on disk past a seek's point before it is gone to.
    static constexpr qint64 headStart = 256 * 1024;
    // Bytes on disk before the playback starts: over a slow link the first segment. The media
    // back end's reads of what follows wait for it (see GrowingFile).
    static constexpr qint64 firstPart = 60 * 1024;

signals:
    // The playing row changed: a play() of another row, or -1 when the playback stopped.
    void playingRowChanged(int row);
    // Once per play, when sound starts coming out: the player plays and its position has
    // left zero, which the audio sink only lets happen once it renders samples.
    void audible();
    // The playback could not start or broke off; nothing plays any more and the copy is gone.
    void failed(const QString& message);
    // The playback reached the end of the media: after it stopped, with the row it played.
    void ended(int row);
    void pausedChanged(bool paused);
    // While playing, a few times a second; also after a seek.
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    // isLoading() changed while playing.
    void loadingChanged(bool loading);

private:
    // Drops the current media player and the copy; no signals.
    void release();
    void fail(const QString& message);
    void setRow(int row);
    void onStatus(QMediaPlayer* player, QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer* player, QMediaPlayer::Error error, const QString& text);
    void checkAudible();
    // Makes the media player for m_file (through m_feed's device when copying).
    void startMedia();
    // Follows the copy: starts the playback, goes to a held seek, stops on a failed copy.
    void checkFeed();
    bool copiedTo(qint64 ms) const;
    void setLoading(bool loading);

    QMediaPlayer* m_player = nullptr; // one per play: none of an earlier one's state is left
    QString m_file;
    int m_row = -1;
    bool m_loaded = false;
    bool m_audible = false;
    bool m_paused = false;
    QTimer m_audibleCheck;
    std::shared_ptr<CopyFeed> m_feed; // of a copy still being written
    GrowingFile* m_device = nullptr;  // the media player's child
    qint64 m_pendingSeek = -1;
    bool m_loading = false;
    QTimer m_feedCheck;
};

} // namespace ui
