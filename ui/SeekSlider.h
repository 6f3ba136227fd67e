#pragma once

#include <QSlider>

namespace ui {

// The playback position: a click on the groove goes to the point clicked (and can drag on from
// there), Page Down moves later and Page Up earlier, as they do in a document.
class SeekSlider : public QSlider {
    Q_OBJECT
public:
    explicit SeekSlider(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace ui
