#pragma once

#include <QObject>
#include <functional>
#include <thread>

namespace ui {

// Loads the media back end before the first play without holding the GUI thread in one piece:
// the libraries, GStreamer's registry and plugins and its device providers on a thread of its
// own, then what Qt makes on the GUI thread (the sound server's device list, the back end's
// integration) one step per turn of the event loop, so that input and paints go between them.
// The player made after it (ready) costs the GUI thread only its own few milliseconds.
class MediaWarmup : public QObject {
    Q_OBJECT
public:
    explicit MediaWarmup(QObject* parent = nullptr);
    // Waits for the thread: it may be inside the back end's libraries.
    ~MediaWarmup() override;

    // Starts the warm-up; ready runs on this object's thread once it is through. A start while
    // one runs does nothing.
    void start(std::function<void()> ready);
    // From start() until ready has been called.
    bool isRunning() const { return m_running; }

private:
    // The GUI thread's steps, from step on.
    void stepFrom(int step);

    std::function<void()> m_ready;
    bool m_running = false;
    std::jthread m_thread;
};

} // namespace ui
