/*
 * Turns a symbol name into vector drawing on any painter, or into an image. paint() maps a 24 × 24
 * box onto the caller's rectangle, looks the name up in its own chain, then in ControlSymbols,
 * then in StatusSymbols, and falls back to a dot. The drawing functions change pen, brush, font,
 * clip and composition mode freely, because paint() saves the painter before them and restores it
 * after. hasDrawing() answers from a separate list of names, which has to be kept in step with the
 * chain.
 */
#include "app/gui/symbols/SymbolPainter.hpp"

#include "app/gui/symbols/ControlSymbols.hpp"
#include "app/gui/symbols/StatusSymbols.hpp"
#include "app/gui/symbols/SymbolStrokes.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSet>

namespace kestrune::SymbolPainter {

namespace {

// Shapes are drawn in a 24 × 24 box and scaled to the caller's.
constexpr double unit = 24.0;

// The stand starts at y = 17, the screen's bottom edge, so the outline and the stand join.
void display(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2, 3.5, 20, 13.5), 2, 2);
  p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
  p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
}

void displayBadgeCheckmark(QPainter& p, const QColor& c) {
  display(p, c);
  // A filled badge in the lower right, the check cut out of it.
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // The disc covers x from 11 to 24 and y from 9 to 22, hiding part of the screen and stand. It
  // must come after display(), or their lines would run across the badge.
  p.drawEllipse(QPointF(17.5, 15.5), 6.5, 6.5);
  // Clear erases all that lies under the stroke, so the check also goes through the screen's lines
  // beneath the badge. SourceOver has to come back afterwards, or later drawing would erase too.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  SymbolStrokes::tick(p, Qt::black, QPointF(17.5, 15.8), 0.75, 2.2);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void wifi(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 2.2));
  p.setBrush(Qt::NoBrush);
  for (double r : {15.0, 10.0, 5.0}) {
    // The arcs are the upper quarters, 45° to 135°, of circles around (12, 19). For r = 15 the
    // circle's box starts at x = -3, but the arc itself spans only about 1.4 to 22.6 and stays
    // inside the symbol.
    p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(12, 18.5), 1.8, 1.8);
}

void globe(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
  // The narrow ellipse shares its centre and height with the outer circle, so it touches the
  // circle at top and bottom and reads as a pair of meridians.
  p.drawEllipse(QPointF(12, 12), 4.2, 9.5);
  p.drawLine(QPointF(2.5, 12), QPointF(21.5, 12));
  p.drawLine(QPointF(12, 2.5), QPointF(12, 21.5));
}

void triangle(QPainter& p, const QColor& c) {
  QPainterPath path;
  path.moveTo(12, 2.5);
  path.lineTo(22.5, 20.5);
  path.lineTo(1.5, 20.5);
  path.closeSubpath();
  // Stroking the edge in the fill's colour rounds the corners through the pen's round joins and
  // widens the shape by 0.75 on each side.
  p.setPen(SymbolStrokes::line(c, 1.5));
  p.setBrush(c);
  p.drawPath(path);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(SymbolStrokes::line(Qt::black, 2.4));
  p.drawLine(QPointF(12, 8.5), QPointF(12, 13.5));
  p.drawPoint(QPointF(12, 17.2));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Outlines a device or window frame. The pen stays set on return, and the "macwindow" branch of
// paint() relies on that for its title bar line.
void tablet(QPainter& p, const QColor& c, const QRectF& frame) {
  p.setPen(SymbolStrokes::line(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(frame, 2.5, 2.5);
}

void power(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 2.2));
  p.setBrush(Qt::NoBrush);
  // The arc starts at 120° and runs 300° counterclockwise to 60°, leaving a 60° gap at the top for
  // the vertical bar.
  p.drawArc(QRectF(4, 4.5, 16, 16), 120 * 16, 300 * 16);
  p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
}

void chevronRight(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 2.4));
  p.setBrush(Qt::NoBrush);
  // One path instead of two lines gives the tip a proper round join.
  QPainterPath path;
  path.moveTo(9, 5);
  path.lineTo(16, 12);
  path.lineTo(9, 19);
  p.drawPath(path);
}

void bubble(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 1.8));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  path.addRoundedRect(QRectF(2.5, 3, 19, 14), 4, 4);
  p.drawPath(path);
  // Both lines of the tail start on the bubble's bottom edge, y = 17, and meet at (6, 21.5).
  p.drawLine(QPointF(7, 17), QPointF(6, 21.5));
  p.drawLine(QPointF(6, 21.5), QPointF(11, 17));
  p.setFont(QFont(QStringLiteral("sans-serif"), 9, QFont::Bold));
  // Text is drawn with the pen, so the question mark takes the symbol's colour, and the painter's
  // scale applies to it as to the shapes.
  p.drawText(QRectF(2.5, 3, 19, 14), Qt::AlignCenter, QStringLiteral("?"));
}

void filledCircle(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(12, 12), 10, 10);
}

void checkmarkCircleFill(QPainter& p, const QColor& c) {
  filledCircle(p, c);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // The check sits 0.3 below the disc's centre, and its stroke is erased, so the background shows
  // through.
  SymbolStrokes::tick(p, Qt::black, QPointF(12, 12.3), 1.05, 2.4);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void infoCircleFill(QPainter& p, const QColor& c) {
  filledCircle(p, c);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // The fill brush is still set here, but lines and points use only the pen.
  p.setPen(SymbolStrokes::line(Qt::black, 2.4));
  p.drawLine(QPointF(12, 11), QPointF(12, 17));
  p.drawPoint(QPointF(12, 7.2));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void shield(QPainter& p, const QColor& c, const QRectF& box) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(SymbolStrokes::shieldPath(box));
}

// Erases a padlock from a solid shield. The body is cut with the brush and no pen, the shackle
// with the pen and no brush, so each keeps its exact size; the shackle's round caps reach into the
// body and the two cuts join.
void lockShieldFill(QPainter& p, const QColor& c) {
  shield(p, c, QRectF(3, 1.5, 18, 21));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(QRectF(8.5, 10.5, 7, 5.5), 1, 1);
  p.setPen(SymbolStrokes::line(Qt::black, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(9.7, 7, 4.6, 6), 0, 180 * 16);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Draws a triangle of links with a disc on each corner. The discs come last to cover the line
// ends. The array reference admits exactly three points, which the fixed indices depend on.
void nodes(QPainter& p, const QColor& c, const QPointF (&at)[3], bool dotted) {
  QPen line = SymbolStrokes::line(c, 1.6);
  // The pattern counts in pen widths: 1.2 × 1.6 gives dashes of about 1.9 and 2.2 × 1.6 gaps of
  // about 3.5. The round caps add 0.8 at each end, so the visible gaps are about 1.9.
  if (dotted) line.setDashPattern({1.2, 2.2});
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawLine(at[0], at[1]);
  p.drawLine(at[1], at[2]);
  p.drawLine(at[2], at[0]);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  for (const auto& point : at) p.drawEllipse(point, 2.8, 2.8);
}

void network(QPainter& p, const QColor& c) {
  const QPointF at[3] = {{12, 4.5}, {4.5, 19}, {19.5, 19}};
  nodes(p, c, at, false);
}

void connectedDotted(QPainter& p, const QColor& c) {
  const QPointF at[3] = {{12, 4}, {4, 19.5}, {20, 19.5}};
  nodes(p, c, at, true);
}

void networkBadgeShield(QPainter& p, const QColor& c) {
  // The triangle is moved up and left for the shield, which then covers much of the disc at (14.5,
  // 16); being one colour, they merge.
  const QPointF at[3] = {{9, 4}, {3.5, 16}, {14.5, 16}};
  nodes(p, c, at, false);
  shield(p, c, QRectF(13.5, 11.5, 9, 11));
}

void documents(QPainter& p, const QColor& c) {
  p.setPen(SymbolStrokes::line(c, 1.7));
  p.setBrush(Qt::NoBrush);
  // Neither sheet is filled, so where the two overlap the lines of both stay visible.
  p.drawRoundedRect(QRectF(8, 2.5, 12, 15), 2, 2);
  p.drawRoundedRect(QRectF(4, 6.5, 12, 15), 2, 2);
}

void wifiSlash(QPainter& p, const QColor& c) {
  wifi(p, c);
  // wifi() ends with no pen and a brush for its dot, so the pen has to be set again or the slash
  // would not appear.
  p.setPen(SymbolStrokes::line(c, 2.2));
  p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
}

void dot(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(12, 12), 5, 5);
}

// The brand artwork: a deep-blue rounded square with a screen and a spark of accent.
void brand(QPainter& p) {
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0, 0, unit, unit), 0.23 * unit, 0.23 * unit);
  // The clip rounds the corners of everything drawn below, with a radius of 0.23 × 24 = 5.52. It
  // stays active until paint() restores the painter.
  p.setClipPath(shape);
  // The gradient uses the same 24-unit coordinates as the shapes, so it runs from corner to corner
  // at any output size.
  QLinearGradient field(QPointF(0, 0), QPointF(unit, unit));
  field.setColorAt(0, QColor::fromRgbF(0.09, 0.32, 0.78));
  field.setColorAt(1, QColor::fromRgbF(0.05, 0.12, 0.33));
  p.setPen(Qt::NoPen);
  p.setBrush(field);
  p.drawRect(QRectF(0, 0, unit, unit));
  const QColor ink = QColor::fromRgbF(0.93, 0.97, 1.0);
  p.setPen(SymbolStrokes::line(ink, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(5, 6.5, 14, 9.5), 1.5, 1.5);
  p.drawLine(QPointF(10, 18.5), QPointF(14, 18.5));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgbF(0.22, 0.741, 0.973));
  // (12, 11.25) is the exact centre of the screen's rectangle.
  p.drawEllipse(QPointF(12, 11.25), 2.2, 2.2);
}

}  // namespace

// The set repeats the names tested in paint(). A name added only there would be drawn but reported
// as missing; one added only here would be reported as drawn and yet come out as the dot.
bool hasDrawing(const QString& name) {
  static const QSet<QString> names = {QStringLiteral("display"),
                                      QStringLiteral("display.badge.checkmark"),
                                      QStringLiteral("checkmark"),
                                      QStringLiteral("wifi"),
                                      QStringLiteral("globe"),
                                      QStringLiteral("exclamationmark.triangle.fill"),
                                      QStringLiteral("ipad.landscape"),
                                      QStringLiteral("iphone"),
                                      QStringLiteral("ipad.and.iphone"),
                                      QStringLiteral("power"),
                                      QStringLiteral("macwindow"),
                                      QStringLiteral("chevron.right"),
                                      QStringLiteral("questionmark.bubble"),
                                      QStringLiteral("checkmark.circle.fill"),
                                      QStringLiteral("info.circle.fill"),
                                      QStringLiteral("lock.shield.fill"),
                                      QStringLiteral("network"),
                                      QStringLiteral("point.3.connected.trianglepath.dotted"),
                                      QStringLiteral("network.badge.shield.half.filled"),
                                      QStringLiteral("doc.on.doc"),
                                      QStringLiteral("wifi.slash"),
                                      QString::fromLatin1(brandIcon)};
  return names.contains(name) || ControlSymbols::has(name) || StatusSymbols::has(name);
}

// Width and height scale separately, so a box that is not square stretches the symbol.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Translate must come before scale, because Qt applies the later call to the coordinates first.
  // With a 48 × 48 box at (10, 0), the point (12, 12) lands at (34, 24); the other order would
  // double the offset too and give x = 44.
  painter.translate(box.topLeft());
  painter.scale(box.width() / unit, box.height() / unit);
  if (name == QLatin1String("display")) {
    display(painter, color);
  } else if (name == QLatin1String("display.badge.checkmark")) {
    displayBadgeCheckmark(painter, color);
  } else if (name == QLatin1String("checkmark")) {
    // At scale 1.6 the check spans x from 5.6 to 19.2.
    SymbolStrokes::tick(painter, color, QPointF(12, 12), 1.6, 2.4);
  } else if (name == QLatin1String("wifi")) {
    wifi(painter, color);
  } else if (name == QLatin1String("globe")) {
    globe(painter, color);
  } else if (name == QLatin1String("exclamationmark.triangle.fill")) {
    triangle(painter, color);
  } else if (name == QLatin1String("ipad.landscape")) {
    tablet(painter, color, QRectF(2, 5, 20, 14));
  } else if (name == QLatin1String("iphone")) {
    tablet(painter, color, QRectF(7, 2, 10, 20));
  } else if (name == QLatin1String("ipad.and.iphone")) {
    // The frames overlap between x = 15 and 16.5, and both outlines show there.
    tablet(painter, color, QRectF(1.5, 4, 15, 16));
    tablet(painter, color, QRectF(15, 9, 7.5, 12));
  } else if (name == QLatin1String("power")) {
    power(painter, color);
  } else if (name == QLatin1String("macwindow")) {
    tablet(painter, color, QRectF(2, 4, 20, 16));
    painter.drawLine(QPointF(2, 8.5), QPointF(22, 8.5));
  } else if (name == QLatin1String("chevron.right")) {
    chevronRight(painter, color);
  } else if (name == QLatin1String("questionmark.bubble")) {
    bubble(painter, color);
  } else if (name == QLatin1String("checkmark.circle.fill")) {
    checkmarkCircleFill(painter, color);
  } else if (name == QLatin1String("info.circle.fill")) {
    infoCircleFill(painter, color);
  } else if (name == QLatin1String("lock.shield.fill")) {
    lockShieldFill(painter, color);
  } else if (name == QLatin1String("network")) {
    network(painter, color);
  } else if (name == QLatin1String("point.3.connected.trianglepath.dotted")) {
    connectedDotted(painter, color);
  } else if (name == QLatin1String("network.badge.shield.half.filled")) {
    networkBadgeShield(painter, color);
  } else if (name == QLatin1String("doc.on.doc")) {
    documents(painter, color);
  } else if (name == QLatin1String("wifi.slash")) {
    wifiSlash(painter, color);
  } else if (name == QLatin1String(brandIcon)) {
    // The artwork has fixed colours, so the caller's colour has no effect.
    brand(painter);
  } else if (!ControlSymbols::paint(painter, name, color) && !StatusSymbols::paint(painter, name, color)) {
    // Reached only when both tables returned false; the condition has already done the drawing
    // when either returned true.
    dot(painter, color);
  }
  painter.restore();
}

// The size must be positive: a zero-sized QImage is null and a painter cannot begin on it.
QImage image(const QString& name, int size, const QColor& color) {
  // The alpha channel is what lets the Clear cut-outs become transparent holes.
  QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it must be filled before drawing.
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  paint(painter, name, QRectF(0, 0, size, size), color);
  // Ending here means no painter is active on the image when it is handed out.
  painter.end();
  return canvas;
}

}  // namespace kestrune::SymbolPainter
