#pragma once

#include <QWidget>

namespace ui {

// A row of controls that belong together (the transport row): a screen reader hears it as a
// named group, not as an unnamed filler.
class ControlGroup : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// Gives the window the role of a frame and ControlGroup that of a group; once per program,
// before any of them is asked for.
void installAccessibleRoles();

} // namespace ui
