#pragma once

#include <QLabel>

namespace ui {

// The line under the list that says what was just done.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);
    void say(const QString& line);
};

} // namespace ui
