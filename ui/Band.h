#pragma once

#include <QObject>
#include <QRect>
#include <QString>

class QProgressBar;
class QWidget;

namespace ui {

// The band between the buttons and the filter holds the progress bar and the transport row,
// each in its own place, and the list fills the window below the filter. When both show (a
// store or a save while something plays), the progress bar takes a line of its own at the top of
// the list's room instead, as wide as the list, and the list starts below it. Follows both
// showing and hiding; the window calls place when its size changes.
class Band : public QObject {
    Q_OBJECT
public:
    struct Parts {
        QWidget* window;
        QProgressBar* progress;
        QWidget* transport;
        QWidget* list;
        // Under the list, as wide as it, its own height; none: the list reaches the bottom.
        QWidget* status = nullptr;
    };
    // progressHome: the bar's place in the band; listTop: where the list starts below the filter.
    Band(const Parts& parts, QRect progressHome, int listTop, QObject* parent = nullptr);

    // Sets the bar's and the list's geometry for the window's size and what shows.
    void place();
    // The bar's text: the name, cut in its middle to the bar's width (again whenever the bar
    // moves), then the percentage; without a name the percentage alone.
    void setProgressName(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showName();

    Parts m_parts;
    QRect m_progressHome;
    int m_listTop;
    QString m_name;
};

} // namespace ui
