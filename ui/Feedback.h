#pragma once

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace ui {

// The error box text: a full stop is added when the last character sorts after ".".
QString errorBoxText(const QString& message);

// The standard error box: the text, the executable's name as caption, error icon, OK.
void showErrorBox(const QString& message);
// The system's default beep.
void beep();

// Tests observe these instead of a modal box and a sound; an empty function restores them.
void setErrorBoxHook(std::function<void(const QString&)> hook);
void setBeepHook(std::function<void()> hook);

// Runs a handler; whatever it throws ends it and is shown in the error box.
template <typename F> void guarded(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        showErrorBox(QString::fromUtf8(e.what()));
    }
}

} // namespace ui
