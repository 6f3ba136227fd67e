#pragma once

#include <QObject>

class QLabel;
class QSlider;
class QWidget;

namespace ui {

class PlayQueue;
class Player;

// The row that shows what plays: its title, its position on a slider that seeks, and
// "elapsed / length", from what the queue and its player say. Shown only while something plays
// or a run of rows goes on.
class Transport : public QObject {
    Q_OBJECT
public:
    struct Parts {
        QWidget* row;
        QLabel* title;
        QSlider* position;
        QLabel* time;
    };
    Transport(const Parts& parts, PlayQueue& queue, QObject* parent = nullptr);

    // Shows or hides the row and sets what it shows from the queue.
    void update();

private:
    void follow(Player* player);
    void showTime(qint64 position);

    Parts m_parts;
    PlayQueue& m_queue;
    bool m_settingSlider = false; // the slider follows the player, no seek
};

} // namespace ui
