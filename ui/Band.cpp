#include "ui/Band.h"

#include <QEvent>
#include <QProgressBar>
#include <QWidget>
#include <algorithm>

namespace ui {

namespace {

// The list's distance from the window's left, right and bottom edges, and from the filter above.
constexpr int margin = 8;
constexpr int gap = 6;

} // namespace

Band::Band(const Parts& parts, QRect progressHome, int listTop, QObject* parent)
    : QObject(parent), m_parts(parts), m_progressHome(progressHome), m_listTop(listTop) {
    // Sent on every show and hide, whether or not the window is on screen yet.
    m_parts.progress->installEventFilter(this);
    m_parts.transport->installEventFilter(this);
    place();
}

void Band::place() {
    QWidget* window = m_parts.window;
    const bool both =
        m_parts.progress->isVisibleTo(window) && m_parts.transport->isVisibleTo(window);
    int top = m_listTop;
    if (both) {
        m_parts.progress->setGeometry(margin, top, window->width() - 2 * margin,
                                      m_progressHome.height());
        top += m_progressHome.height() + gap;
    } else {
        m_parts.progress->setGeometry(m_progressHome);
    }
    const int status = m_parts.status ? m_parts.status->sizeHint().height() : 0;
    const int listHeight = window->height() - top - margin - (status > 0 ? status + gap : 0);
    m_parts.list->setGeometry(margin, top, window->width() - 2 * margin, listHeight);
    if (m_parts.status)
        m_parts.status->setGeometry(margin, top + listHeight + gap, window->width() - 2 * margin,
                                    status);
    showName();
}

void Band::setProgressName(const QString& name) {
    m_name = name;
    showName();
}

void Band::showName() {
    QProgressBar* bar = m_parts.progress;
    if (m_name.isEmpty()) {
        bar->resetFormat();
        return;
    }
    // One line: the name gives way to the percentage.
    const QFontMetrics metrics = bar->fontMetrics();
    const int room =
        bar->contentsRect().width() - 8 - metrics.horizontalAdvance(QStringLiteral("  100%"));
    QString name = metrics.elidedText(m_name, Qt::ElideMiddle, std::max(room, 0));
    // "%" in a name would be taken for a placeholder.
    bar->setFormat(name.replace(QLatin1Char('%'), QLatin1String("%%")) + QLatin1String("  %p%"));
}

bool Band::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) place();
    return QObject::eventFilter(watched, event);
}

} // namespace ui
