#pragma once

#include <QIcon>
#include <functional>

class QPainter;

namespace ui {

// Paints a glyph on its grid of logical pixels; the painter is already scaled to the box.
using GlyphDrawing = std::function<void(QPainter& painter, QIcon::Mode mode)>;

// An icon drawn from paths at the size and pixel ratio asked for, so that it stays sharp on a
// scaled screen. It is never larger than its grid; asked for less, it is drawn on the grid and
// scaled down, so thin lines keep their weight.
QIcon drawnGlyph(QSize grid, GlyphDrawing draw);

// Paints a drawn glyph at its grid size with its top left at `at`, at the painter's own pixel
// ratio: a style would ask for a square of its icon size and stretch a smaller glyph.
void paintGlyph(QPainter& painter, QPoint at, const QIcon& glyph, QIcon::Mode mode = QIcon::Normal);

// The save button's glyph: a document above a red arrow pointing down into a diskette, with a
// normal and a disabled image.
QIcon saveGlyph();

} // namespace ui
