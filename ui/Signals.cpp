#include "ui/Signals.h"

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ui {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_caught{0};

void onSignal(int signal) {
    int expected = 0;
    if (!g_caught.compare_exchange_strong(expected, signal)) {
        // A second signal while the first is handled: the user insists.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void catchExitSignals() {
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

int caughtSignal() {
    return g_caught.load();
}

int exitStatus(int loopResult) {
    const int signal = caughtSignal();
    return signal ? 128 + signal : loopResult;
}

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
    if (g_pipe[0] < 0) catchExitSignals();
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        while (::read(g_pipe[0], &byte, 1) == 1)
            emit caught(int(byte));
    });
}

} // namespace ui
