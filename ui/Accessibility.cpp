#include "ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace ui {

namespace {

// A plain QWidget is a "filler" to at-spi; these are a window and a group.
QAccessibleInterface* roleFactory(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (className == QLatin1String("TfrmSonacrate"))
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (className == QLatin1String("ui::ControlGroup"))
        return new QAccessibleWidget(widget, QAccessible::Grouping);
    return nullptr;
}

} // namespace

void installAccessibleRoles() {
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace ui
