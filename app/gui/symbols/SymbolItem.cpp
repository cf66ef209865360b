/*
 * Shows one named symbol as a Qt Quick item; a changed name or colour emits its signal and
 * schedules a repaint through SymbolPainter.
 */
#include "app/gui/symbols/SymbolItem.hpp"

#include <QPainter>

#include "app/gui/symbols/SymbolPainter.hpp"

namespace kestrune {

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void SymbolItem::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  update();
}

void SymbolItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void SymbolItem::paint(QPainter* painter) {
  // The largest centred square keeps the symbol undistorted: a 40 × 24 item gives side 24 at (8,
  // 0).
  const double side = std::min(width(), height());
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
  SymbolPainter::paint(*painter, name_, box, color_);
}

}  // namespace kestrune
