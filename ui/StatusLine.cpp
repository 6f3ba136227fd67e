#include "ui/StatusLine.h"

namespace ui {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("statusLine"));
    setTextFormat(Qt::PlainText);
}

void StatusLine::say(const QString& line) {
    setText(line);
    setAccessibleDescription(line);
}

} // namespace ui
