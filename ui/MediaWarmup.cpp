#include "ui/MediaWarmup.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QFile>
#include <QLibraryInfo>
#include <QMediaDevices>
#include <QTimer>
#include <dlfcn.h>
#include <mutex>

namespace ui {

namespace {

// The few GStreamer calls made here, looked up in the library the back end's plugin brought in:
// the program itself does not link GStreamer, and without it (another back end) they are left
// out.
using InitCheck = int (*)(int* argc, char*** argv, void** error);
using LoadPlugin = void* (*)(const char* name);
using Unref = void (*)(void* object);
using NewMonitor = void* (*)();
using AddFilter = unsigned (*)(void* monitor, const char* classes, void* caps);
using StartMonitor = int (*)(void* monitor);

// What the back end and a play of MP3 or WAV into PulseAudio load: the pipeline and its type
// finding, parsers and decoders, the output's converters and sink; each is loaded once per
// process, here rather than on the GUI thread. Missing ones are skipped.
constexpr const char* gstPlugins[] = {
    "coreelements", "playback",   "typefindfunctions", "audioparsers",
    "mpg123",       "wavparse",   "audioconvert",      "audioresample",
    "volume",       "autodetect", "pulseaudio",        "videoconvertscale",
};

// The classes Qt's device monitor asks for. Device providers are shared within a process and
// counted when started: started here, Qt's own monitor finds them running with their devices
// listed, instead of probing each sound system (JACK's probe alone takes tens of milliseconds).
constexpr const char* deviceClasses[] = {"Video/Source", "Audio/Source", "Audio/Sink"};

void warmGStreamer(void* gst) {
    const auto init = reinterpret_cast<InitCheck>(dlsym(gst, "gst_init_check"));
    const auto load = reinterpret_cast<LoadPlugin>(dlsym(gst, "gst_plugin_load_by_name"));
    const auto unref = reinterpret_cast<Unref>(dlsym(gst, "gst_object_unref"));
    const auto newMonitor = reinterpret_cast<NewMonitor>(dlsym(gst, "gst_device_monitor_new"));
    const auto addFilter = reinterpret_cast<AddFilter>(dlsym(gst, "gst_device_monitor_add_filter"));
    const auto startMonitor =
        reinterpret_cast<StartMonitor>(dlsym(gst, "gst_device_monitor_start"));
    // Initialising twice is allowed and does nothing the second time; the back end's own call
    // comes later on the GUI thread.
    if (!init || !init(nullptr, nullptr, nullptr)) return;
    if (load && unref)
        for (const char* name : gstPlugins)
            if (void* plugin = load(name)) unref(plugin);
    if (!newMonitor || !addFilter || !startMonitor) return;
    // Never stopped: Qt's monitor keeps the same providers running for the process's life, and
    // stopping this one could only cost a thread a sound server's disconnect.
    void* monitor = newMonitor();
    if (!monitor) return;
    for (const char* classes : deviceClasses)
        addFilter(monitor, classes, nullptr);
    startMonitor(monitor);
}

// Once per process; a second window's warm-up waits for the first and finds it done.
void warmBackEnd() {
    static std::mutex once;
    static bool done = false;
    const std::lock_guard lock(once);
    if (std::exchange(done, true)) return;
    const QByteArray chosen = qgetenv("QT_MEDIA_BACKEND");
    const QString name = chosen.isEmpty() ? QStringLiteral("gstreamer") : QString::fromUtf8(chosen);
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                           QStringLiteral("/multimedia/lib%1mediaplugin.so").arg(name);
    // Kept loaded: Qt loads the same file later and then only counts it.
    if (!dlopen(QFile::encodeName(plugin).constData(), RTLD_LAZY)) return;
    if (void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        warmGStreamer(gst);
        dlclose(gst); // the plugin holds it
    }
}

} // namespace

MediaWarmup::MediaWarmup(QObject* parent) : QObject(parent) {}

MediaWarmup::~MediaWarmup() {
    if (m_thread.joinable()) m_thread.join();
}

void MediaWarmup::start(std::function<void()> ready) {
    if (m_running) return;
    if (m_thread.joinable()) m_thread.join();
    m_running = true;
    m_ready = std::move(ready);
    m_thread = std::jthread([this] {
        warmBackEnd();
        // Queued to this object, which outlives the thread. Joined first: what the thread
        // loaded is then seen whole by the steps, also by ThreadSanitizer, which does not see
        // through GLib's locks.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_thread.join();
                stepFrom(0);
            },
            Qt::QueuedConnection);
    });
}

void MediaWarmup::stepFrom(int step) {
    switch (step) {
    case 0:
        // The sound server's connection and device list.
        (void)QMediaDevices::defaultAudioOutput();
        break;
    case 1:
        // The back end's integration and its device monitor.
        (void)QMediaDevices::videoInputs();
        break;
    default:
        m_running = false;
        if (const auto ready = std::exchange(m_ready, {})) ready();
        return;
    }
    QTimer::singleShot(0, this, [this, step] { stepFrom(step + 1); });
}

} // namespace ui
