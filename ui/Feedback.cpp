#include "ui/Feedback.h"

#include "ui/Signals.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace ui {

namespace {
std::function<void(const QString&)> g_errorHook;
std::function<void()> g_beepHook;
} // namespace

QString errorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

void showErrorBox(const QString& message) {
    const QString text = errorBoxText(message);
    if (g_errorHook) {
        g_errorHook(text);
        return;
    }
    // The program is ending on a signal: a box nobody answers would keep it from ending.
    if (caughtSignal()) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return;
    }
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void beep() {
    if (g_beepHook)
        g_beepHook();
    else
        QApplication::beep();
}

void setErrorBoxHook(std::function<void(const QString&)> hook) {
    g_errorHook = std::move(hook);
}
void setBeepHook(std::function<void()> hook) {
    g_beepHook = std::move(hook);
}

} // namespace ui
