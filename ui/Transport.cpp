/*
 * Keeps the transport row in step with the play queue. update() shows or hides the row and sets
 * its title, the slider's range and place, and the time label. follow() connects each player the
 * queue makes, so that its position moves the slider and the time. Keys and clicks on the slider
 * seek the queue at once, and a drag seeks when it is let go. m_settingSlider is set while this
 * code moves the slider itself, so that those moves never seek.
 */
#include "ui/Transport.h"

#include "ui/PlayQueue.h"
#include "ui/Player.h"

#include <QLabel>
#include <QScopedValueRollback>
#include <QSlider>
#include <algorithm>
#include <climits>

namespace ui {

namespace {

// "1:23", or "1:02:03" from an hour on.
QString clockText(qint64 ms) {
    // Negative positions show as 0:00. For example, 3723000 ms gives 3723 s, shown as "1:02:03",
    // while 83000 ms gives "1:23" with unpadded minutes.
    const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
    const QChar zero(QLatin1Char('0'));
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, zero)
            .arg(seconds % 60, 2, 10, zero);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
}

} // namespace

Transport::Transport(const Parts& parts, PlayQueue& queue, QObject* parent)
    : QObject(parent), m_parts(parts), m_queue(queue) {
    QSlider* slider = m_parts.position;
    // A drag shows where it goes and seeks once let go; keys and clicks seek at once.
    connect(slider, &QSlider::valueChanged, this, [this, slider](int value) {
        // Moves made by update() or the player's position do not pass through here, so they never
        // seek back.
        if (m_settingSlider) return;
        showTime(value);
        // While the handle is held only the time follows it; the seek comes from sliderReleased.
        if (!slider->isSliderDown()) m_queue.seek(value);
    });
    connect(slider, &QSlider::sliderReleased, this,
            [this, slider] { m_queue.seek(slider->value()); });
    connect(&queue, &PlayQueue::playerMade, this, &Transport::follow);
    connect(&queue, &PlayQueue::changed, this, &Transport::update);
}

void Transport::update() {
    const bool playing = m_queue.isPlaying();
    // Between two rows of a run the row stays, naming the one on its way.
    m_parts.row->setVisible(playing || m_queue.runActive());
    // A hidden row is left as it was; nothing below runs.
    if (m_parts.row->isHidden()) return;
    // "2 of 5: " in a run. The middle goes when it is long: both ends tell titles apart.
    QString title = m_queue.title();
    if (m_queue.runActive())
        title = tr("%1 of %2: %3").arg(m_queue.runPosition()).arg(m_queue.runLength()).arg(title);
    QLabel* label = m_parts.title;
    label->setText(
        label->fontMetrics().elidedText(title, Qt::ElideMiddle, label->contentsRect().width()));
    label->setToolTip(title);
    label->setAccessibleName(tr("Playing %1").arg(title));
    // With nothing playing the range becomes 0..0, and the slider is disabled below.
    const qint64 length = playing ? m_queue.duration() : 0;
    QSlider* slider = m_parts.position;
    {
        const QScopedValueRollback follow(m_settingSlider, true);
        // QSlider holds an int, so lengths beyond INT_MAX ms (about 24.8 days) are clamped.
        slider->setRange(0, int(std::min<qint64>(length, INT_MAX)));
        if (!slider->isSliderDown()) slider->setValue(playing ? int(m_queue.position()) : 0);
    }
    slider->setEnabled(length > 0);
    // The slider's value, not the queue's position, so that under a drag the time shows the
    // handle's place.
    showTime(slider->value());
}

void Transport::follow(Player* player) {
    // A change of row or duration redraws the whole row; a position change touches only the slider
    // and time.
    connect(player, &Player::playingRowChanged, this, &Transport::update);
    connect(player, &Player::durationChanged, this, &Transport::update);
    connect(player, &Player::positionChanged, this, [this](qint64 ms) {
        if (m_parts.position->isSliderDown()) return;
        const QScopedValueRollback follow(m_settingSlider, true);
        m_parts.position->setValue(int(std::min<qint64>(ms, INT_MAX)));
        showTime(ms);
    });
}

void Transport::showTime(qint64 position) {
    // Without a known length only the elapsed time shows: "1:23" rather than "1:23 / 3:07".
    const qint64 length = m_queue.duration();
    m_parts.time->setText(
        length > 0 ? QStringLiteral("%1 / %2").arg(clockText(position), clockText(length))
                   : clockText(position));
}

} // namespace ui
