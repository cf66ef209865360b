#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>

// The pen and fill settings, and the few shapes, that the symbol drawings
// share, so that the status and control symbols keep one line style.
namespace kestrune::SymbolStrokes {

inline QPen line(const QColor& color, double width = 2.0) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

inline void outline(QPainter& p, const QColor& c, double width = 2.0) {
  p.setPen(line(c, width));
  p.setBrush(Qt::NoBrush);
}

inline void filled(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
}

// A shield filling `box`: pointed at the bottom, its top edges sloping.
inline QPainterPath shieldPath(const QRectF& box) {
  QPainterPath path;
  const double l = box.left(), t = box.top(), w = box.width(), h = box.height();
  path.moveTo(l + w / 2, t);
  path.lineTo(l + w, t + h * 0.18);
  path.cubicTo(l + w, t + h * 0.62, l + w * 0.78, t + h * 0.86, l + w / 2, t + h);
  path.cubicTo(l + w * 0.22, t + h * 0.86, l, t + h * 0.62, l, t + h * 0.18);
  path.closeSubpath();
  return path;
}

// A check mark centred at `at`, its 8.5-unit span scaled by `scale`.
inline void tick(QPainter& p, const QColor& c, const QPointF& at, double scale, double width) {
  outline(p, c, width);
  QPainterPath path;
  path.moveTo(at + QPointF(-4, 0) * scale);
  path.lineTo(at + QPointF(-1.2, 3) * scale);
  path.lineTo(at + QPointF(4.5, -3.5) * scale);
  p.drawPath(path);
}

// Cuts the shapes drawn next out of what is already there.
inline void cutting(QPainter& p, bool on) {
  p.setCompositionMode(on ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
}

}  // namespace kestrune::SymbolStrokes
