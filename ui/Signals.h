#pragma once

#include <QObject>

class QSocketNotifier;

namespace ui {

// SIGINT, SIGTERM and SIGHUP end the program through its event loop. Call first thing in
// main(), before any thread starts and before the client library loads.
void catchExitSignals();
// The first of those signals that arrived, or 0.
int caughtSignal();
// What the program exits with: 128 + the signal that ended it, else the event loop's result.
int exitStatus(int loopResult);

// Tells the GUI thread that one of those signals arrived; one at a time.
class ExitSignals : public QObject {
    Q_OBJECT
public:
    explicit ExitSignals(QObject* parent = nullptr);

signals:
    void caught(int signal);

private:
    QSocketNotifier* m_notifier;
};

} // namespace ui
