/*
 * Builds icons that code draws at whatever size and pixel ratio Qt asks for. drawnGlyph wraps a
 * grid size and a drawing function in a QIconEngine. Every request, whether pixmap, scaledPixmap
 * or paint, goes through scaledPixmap: fitted picks the target size and render paints a
 * transparent pixmap of that size. paintGlyph paints a glyph at its grid size. saveGlyph supplies
 * one drawing, whose palette is chosen by the icon mode.
 */
#include "ui/Glyphs.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// The largest size of the grid's shape that fits the box.
QSize fitted(QSize grid, QSize box) {
    // A grid that already fits is returned as is, so the glyph is never enlarged. Otherwise its
    // shape is kept: a 20×20 grid in a 16×32 box gives 16×16.
    if (grid.width() <= box.width() && grid.height() <= box.height()) return grid;
    return grid.scaled(box, Qt::KeepAspectRatio);
}

class DrawnEngine : public QIconEngine {
public:
    DrawnEngine(QSize grid, GlyphDrawing draw) : m_grid(grid), m_draw(std::move(draw)) {}

    QIconEngine* clone() const override { return new DrawnEngine(*this); }
    QString key() const override { return QStringLiteral("ui::DrawnEngine"); }
    // With an empty grid or no drawing function the engine is null, and so is the QIcon built on
    // it.
    bool isNull() override { return m_grid.isEmpty() || !m_draw; }
    // Only the grid is reported, and paintGlyph paints at that size.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {m_grid}; }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        return fitted(m_grid, size);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // size is in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        // The grid is grown by the scale before fitting. For example, a 20×20 grid at scale 2 in
        // 64×64 device pixels renders 40×40, which shows as 20×20 logical pixels once its ratio is
        // 2.
        QPixmap pixmap = render(fitted(m_grid * scale, size), mode);
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        // Device pixels per unit: the device's ratio, or the target's when a widget is
        // rendered into an image of another ratio.
        const QTransform& toDevice = painter->deviceTransform();
        // Rendering into a 1.0-ratio image through a painter scaled by 2 gives hypot(2, 0) = 2, so
        // the pixmap is drawn at twice the rect's size in pixels.
        const qreal scale =
            std::max(painter->device() ? painter->device()->devicePixelRatioF() : 1.0,
                     std::hypot(toDevice.m11(), toDevice.m12()));
        painter->drawPixmap(rect.topLeft(), scaledPixmap(rect.size() * scale, mode, state, scale));
    }

private:
    QPixmap render(QSize box, QIcon::Mode mode) const {
        if (box.isEmpty()) return {};
        // Below the grid a one-unit line would thin out: drawn on the grid, then scaled down.
        const bool below = box.width() < m_grid.width() || box.height() < m_grid.height();
        QPixmap pixmap(below ? m_grid : box);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        if (pixmap.size() != m_grid) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.scale(qreal(box.width()) / m_grid.width(),
                          qreal(box.height()) / m_grid.height());
        }
        m_draw(painter, mode);
        // The painter must release the pixmap before it is scaled or returned.
        painter.end();
        return below ? pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation) : pixmap;
    }

    QSize m_grid;
    GlyphDrawing m_draw;
};

// Colours for drawSaveGlyph; saveGlyph fills them with greys when disabled and normal colours
// otherwise.
struct Palette {
    QColor ink, paper, arrow, disk, shutter, label;
};

// On a 20 × 20 grid.
void drawSaveGlyph(QPainter& p, const Palette& c) {
    p.setPen(c.ink);

    // Document with a folded corner, top left.
    QPainterPath page;
    // Half-unit coordinates put the outline on pixel centres of the 20×20 grid.
    page.moveTo(1.5, 0.5);
    page.lineTo(7.5, 0.5);
    page.lineTo(9.5, 2.5);
    page.lineTo(9.5, 9.5);
    page.lineTo(1.5, 9.5);
    page.closeSubpath();
    p.fillPath(page, c.paper);
    p.drawPath(page);
    // Three text lines, at y 3, 5 and 7.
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
    // The stem spans x 12 to 15 from y 1 to 6, and the head narrows to a tip at (13.5, 10), just
    // above the diskette's top edge at 10.5.
    const QPointF arrow[] = {{12, 1}, {15, 1}, {15, 6}, {17.5, 6}, {13.5, 10}, {9.5, 6}, {12, 6}};
    p.drawPolygon(arrow, 7);
}

} // namespace

QIcon drawnGlyph(QSize grid, GlyphDrawing draw) {
    // The QIcon takes ownership of the engine.
    return QIcon(new DrawnEngine(grid, std::move(draw)));
}

void paintGlyph(QPainter& painter, QPoint at, const QIcon& glyph, QIcon::Mode mode) {
    // For a drawn glyph the only size is its grid; a glyph with no sizes paints nothing.
    const QList<QSize> sizes = glyph.availableSizes(mode);
    if (sizes.isEmpty()) return;
    glyph.paint(&painter, QRect(at, sizes.first()), Qt::AlignLeft | Qt::AlignTop, mode);
}

QIcon saveGlyph() {
    return drawnGlyph({20, 20}, [](QPainter& p, QIcon::Mode mode) {
        // Only Disabled gets the grey palette; Normal, Active and Selected all use the normal one.
        if (mode == QIcon::Disabled)
            drawSaveGlyph(p, {QColor(128, 128, 128), QColor(224, 224, 224), QColor(160, 160, 160),
                              QColor(160, 160, 160), QColor(200, 200, 200), QColor(224, 224, 224)});
        else
            drawSaveGlyph(p, {Qt::black, Qt::white, QColor(220, 0, 0), QColor(0, 0, 128),
                              QColor(192, 192, 192), Qt::white});
    });
}

} // namespace ui
