#include "ui/Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ui {

namespace {

struct Palette {
    QColor ink, paper, arrow, disk, shutter, label;
};

QPixmap drawSaveGlyph(const Palette& c) {
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(c.ink);

    // Document with a folded corner, top left.
    QPainterPath page;
    page.moveTo(1.5, 0.5);
    page.lineTo(7.5, 0.5);
    page.lineTo(9.5, 2.5);
    page.lineTo(9.5, 9.5);
    page.lineTo(1.5, 9.5);
    page.closeSubpath();
    p.fillPath(page, c.paper);
    p.drawPath(page);
    for (int y = 3; y <= 7; y += 2)
        p.drawLine(3, y, 7, y);

    // Diskette, bottom right.
    p.fillRect(QRectF(8.5, 10.5, 10, 9), c.disk);
    p.drawRect(QRectF(8.5, 10.5, 10, 9));
    p.fillRect(QRectF(10.5, 10.5, 6, 3), c.shutter);
    p.fillRect(QRectF(10.5, 15.5, 6, 4), c.label);

    // Red arrow from the document down into the diskette.
    p.setPen(Qt::NoPen);
    p.setBrush(c.arrow);
    const QPointF arrow[] = {{12, 1}, {15, 1}, {15, 6}, {17.5, 6}, {13.5, 10}, {9.5, 6}, {12, 6}};
    p.drawPolygon(arrow, 7);
    return pixmap;
}

} // namespace

QIcon saveGlyph() {
    QIcon icon;
    icon.addPixmap(drawSaveGlyph({Qt::black, Qt::white, QColor(220, 0, 0), QColor(0, 0, 128),
                                  QColor(192, 192, 192), Qt::white}),
                   QIcon::Normal);
    icon.addPixmap(
        drawSaveGlyph({QColor(128, 128, 128), QColor(224, 224, 224), QColor(160, 160, 160),
                       QColor(160, 160, 160), QColor(200, 200, 200), QColor(224, 224, 224)}),
        QIcon::Disabled);
    return icon;
}

} // namespace ui
