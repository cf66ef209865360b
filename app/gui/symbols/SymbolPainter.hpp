#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace kestrune {

// Draws the app's symbols as simple vector shapes, so the windows and the tray
// use one drawing per name with no icon files. The names are the symbol keys
// the views pass ("display", "wifi", "checkmark", ...); a name with no drawing
// of its own gets a plain dot. "BrandIcon" is the full-colour brand artwork.
namespace SymbolPainter {

inline constexpr const char* brandIcon = "BrandIcon";

bool hasDrawing(const QString& name);
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color);
QImage image(const QString& name, int size, const QColor& color);

}  // namespace SymbolPainter

}  // namespace kestrune
