#include "ui/Signals.h"

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ui {

namespace {

int g_fd = -1;
std::atomic<int> g_caught{0};

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

} // namespace

// Blocked in every thread and read from a descriptor: no handler runs, neither ours at an
// awkward moment nor the engine's, which would shut the engine down under the program's feet.
// Threads started later (Qt's, the engine's) inherit the mask.
void catchExitSignals() {
    if (g_fd >= 0) return;
    const sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int caughtSignal() {
    return g_caught.load();
}

int exitStatus(int loopResult) {
    const int signal = caughtSignal();
    return signal ? 128 + signal : loopResult;
}

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
    catchExitSignals();
    m_notifier = new QSocketNotifier(g_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info;
        while (::read(g_fd, &info, sizeof info) == ssize_t(sizeof info)) {
            const int signal = int(info.ssi_signo);
            int expected = 0;
            // A second signal while the first is handled: the user insists.
            if (!g_caught.compare_exchange_strong(expected, signal)) ::_exit(128 + signal);
            emit caught(signal);
        }
    });
}

} // namespace ui
