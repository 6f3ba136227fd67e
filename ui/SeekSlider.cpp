#include "ui/SeekSlider.h"

#include <QKeyEvent>
#include <QProxyStyle>

namespace ui {

namespace {

// The left button sets the value where it presses, the middle one as before.
class AbsoluteClickStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_Slider_AbsoluteSetButtons) return Qt::LeftButton | Qt::MiddleButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

SeekSlider::SeekSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // The proxy follows the application's style; the slider owns it.
    auto* proxy = new AbsoluteClickStyle();
    proxy->setParent(this);
    setStyle(proxy);
}

void SeekSlider::keyPressEvent(QKeyEvent* event) {
    // QAbstractSlider takes Page Up for "more": on a time line that is later, which reads
    // backwards.
    if (!(event->modifiers() & ~Qt::KeypadModifier)) {
        if (event->key() == Qt::Key_PageUp) {
            triggerAction(SliderPageStepSub);
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_PageDown) {
            triggerAction(SliderPageStepAdd);
            event->accept();
            return;
        }
    }
    QSlider::keyPressEvent(event);
}

} // namespace ui
