#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

// The pen and fill settings every symbol drawing shares, so that the status
// and control symbols keep one line style.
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
