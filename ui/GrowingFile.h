#pragma once

#include "db/Transfer.h"

#include <QFile>
#include <QIODevice>
#include <atomic>
#include <memory>
#include <stop_token>

namespace ui {

// A copy to play while the worker still writes it. The worker counts the bytes on disk in
// progress (done, after its total) and says how the copy ended; the player asks it to stop
// through stop once the playback is over.
struct CopyFeed {
    enum State { Copying, Complete, Failed };
    db::Progress progress;
    std::atomic<int> state{Copying};
    std::stop_source stop;

    qint64 done() const { return progress.done.load(std::memory_order_acquire); }
    // Known once the first bytes are counted, or the copy ended.
    qint64 total() const { return progress.total.load(std::memory_order_acquire); }
    bool complete() const { return state.load() == Complete; }
    bool failed() const { return state.load() == Failed; }
};

// The copy as the media back end reads it: random access over the BLOB's whole length, of
// which only the part copied so far can be read yet. Qt's GStreamer source (Qt 6.4) reads on
// the thread the media player lives on, the GUI thread, and takes a read of nothing from a
// random-access device as the end of the stream: so a read past the copy waits for it (the
// copy is far faster than playback; seeks past it are held back by the Player), except while
// the media is probed, when GStreamer peeks at the file's middle and end and finds zeros there
// (a read from within nearFront of the copy's front waits: those bytes come next).
class GrowingFile : public QIODevice {
    Q_OBJECT
public:
    GrowingFile(const QString& path, std::shared_ptr<const CopyFeed> feed, QObject* parent);

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_total; }
    // While probing, a read past the copy gets zeros instead of waiting.
    void setProbing(bool probing) { m_probing = probing; }

    // The longest a read waits for the copy before it fails.
    static constexpr int waitLimitMs = 5000;
    // How far past the copy's front a read while probing still waits for the bytes: the media's
    // header and first frames, read before the playback starts, a few segments over a slow link.
    static constexpr qint64 nearFront = 1024 * 1024;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
    std::shared_ptr<const CopyFeed> m_feed;
    qint64 m_total;
    bool m_probing = true;
};

} // namespace ui
