#pragma once

#include <QIcon>

namespace ui {

// The save button's glyph: a document above a red arrow pointing down into a diskette, with a
// normal and a disabled image.
QIcon saveGlyph();

} // namespace ui
