/*
 * Draws named symbols with QPainter calls in a 24 × 24 coordinate box. A table maps a name to its
 * drawing function, and has() and paint() both read that table, so they agree on which names are
 * known. A drawing sets its own pen and brush and leaves them changed, so the caller must save and
 * restore the painter. Cut-outs come last in a shape: cutting(p, true) makes the next strokes and
 * fills erase pixels, and cutting(p, false) must follow before anything visible is drawn.
 */
#include "app/gui/symbols/StatusSymbols.hpp"

#include "app/gui/symbols/SymbolStrokes.hpp"

#include <QHash>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>

namespace kestrune::StatusSymbols {

namespace {

using namespace SymbolStrokes;

void plus(QPainter& p, const QColor& c) {
  outline(p, c, 2.4);
  p.drawLine(QPointF(12, 4), QPointF(12, 20));
  p.drawLine(QPointF(4, 12), QPointF(20, 12));
}

// The hands are fractions of the radius, so the face keeps its look at both sizes used here. At
// radius 9.5 one hand ends 5.7 above the centre and the other about 4.3 right and 2.4 down, which
// reads as four o'clock.
void clockFace(QPainter& p, const QColor& c, const QPointF& centre, double radius) {
  outline(p, c, 1.9);
  p.drawEllipse(centre, radius, radius);
  p.drawLine(centre, centre + QPointF(0, -radius * 0.6));
  p.drawLine(centre, centre + QPointF(radius * 0.45, radius * 0.25));
}

void clock(QPainter& p, const QColor& c) {
  clockFace(p, c, QPointF(12, 12), 9.5);
}

// The face is moved up and left to make room for the badge, whose disc reaches x = 24, the very
// edge of the box.
void clockBadgeExclamation(QPainter& p, const QColor& c) {
  clockFace(p, c, QPointF(10.5, 11), 8.5);
  filled(p, c);
  p.drawEllipse(QPointF(18.5, 18), 5.5, 5.5);
  cutting(p, true);
  // In Clear mode only the pen's coverage counts, so black is an arbitrary opaque colour: the mark
  // ends up transparent, not black.
  p.setPen(line(Qt::black, 1.8));
  p.drawLine(QPointF(18.5, 15.2), QPointF(18.5, 18.3));
  // With a round cap a point becomes a dot as wide as the pen, here 1.8 units.
  p.drawPoint(QPointF(18.5, 20.8));
  cutting(p, false);
}

// Places a padlock by a point 1 unit below the top of its body. The shackle is the upper half of
// an ellipse, since drawArc counts in sixteenths of a degree. It ends 0.5 above the body, and its
// round caps, 0.8 long, close that gap.
void lockShape(QPainter& p, const QColor& c, const QPointF& centre) {
  filled(p, c);
  p.drawRoundedRect(QRectF(centre.x() - 3.5, centre.y() - 1, 7, 5.5), 1, 1);
  p.setPen(line(c, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(centre.x() - 2.3, centre.y() - 4.5, 4.6, 6), 0, 180 * 16);
}

void lockShieldOutline(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  p.drawPath(shieldPath(QRectF(3.5, 2, 17, 20)));
  lockShape(p, c, QPointF(12, 12));
}

void checkmarkShieldFill(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawPath(shieldPath(QRectF(3, 1.5, 18, 21)));
  cutting(p, true);
  // tick() sets NoBrush, so only the stroke of the check is erased and not the area between its
  // arms.
  tick(p, Qt::black, QPointF(12, 12), 0.95, 2.3);
  cutting(p, false);
}

// Builds eight teeth from 16 points, 22.5° apart, alternating between the full radius and 0.74 of
// it. For radius 7.5 the tips lie at 7.5, the valleys at 5.55 and the hole's edge at 2.4.
void gear(QPainter& p, const QColor& c, const QPointF& centre, double radius) {
  QPainterPath teeth;
  constexpr int count = 8;
  for (int i = 0; i < count * 2; ++i) {
    const double angle = M_PI * i / count;
    const double r = (i % 2 == 0) ? radius : radius * 0.74;
    const QPointF at = centre + QPointF(std::cos(angle) * r, std::sin(angle) * r);
    if (i == 0)
      teeth.moveTo(at);
    else
      teeth.lineTo(at);
  }
  teeth.closeSubpath();
  filled(p, c);
  p.drawPath(teeth);
  cutting(p, true);
  // The brush set by filled() is still active, so the whole hole is erased and not just its rim.
  p.drawEllipse(centre, radius * 0.32, radius * 0.32);
  cutting(p, false);
}

// The centres are about 11.3 apart while the radii add up to 13, so the teeth overlap and merge.
// Neither hole reaches the other gear.
void gears(QPainter& p, const QColor& c) {
  gear(p, c, QPointF(9, 9.5), 7.5);
  gear(p, c, QPointF(17.5, 17), 5.5);
}

void moonZzz(QPainter& p, const QColor& c) {
  QPainterPath moon;
  moon.addEllipse(QPointF(10, 13.5), 8.5, 8.5);
  QPainterPath bite;
  bite.addEllipse(QPointF(15, 9), 7, 7);
  filled(p, c);
  // Subtracting the paths leaves a crescent open to the upper right without erasing pixels, so no
  // composition mode has to be switched.
  p.drawPath(moon.subtracted(bite));
  outline(p, c, 1.5);
  // Each tuple is left, top and size of one letter; the first spans 15.5 to 19.5 across and 2.5 to
  // 6.5 down.
  for (const auto& [x, y, s] : {std::tuple{15.5, 2.5, 4.0}, std::tuple{19.5, 8.5, 3.0}}) {
    QPainterPath z;
    z.moveTo(x, y);
    z.lineTo(x + s, y);
    z.lineTo(x, y + s);
    z.lineTo(x + s, y + s);
    p.drawPath(z);
  }
}

// The Esc key: a key cap with an arrow leaving its top-left corner.
void escape(QPainter& p, const QColor& c) {
  outline(p, c, 1.9);
  QPainterPath cap;
  // The path runs clockwise from the top edge to the left edge and is not closed, which keeps the
  // top-left corner free for the arrow.
  cap.moveTo(12, 4);
  cap.lineTo(19, 4);
  cap.quadTo(21, 4, 21, 6);
  cap.lineTo(21, 18);
  cap.quadTo(21, 20, 19, 20);
  cap.lineTo(7, 20);
  cap.quadTo(5, 20, 5, 18);
  cap.lineTo(5, 12);
  p.drawPath(cap);
  p.drawLine(QPointF(3, 3), QPointF(10, 10));
  p.drawLine(QPointF(3, 3), QPointF(3, 7.5));
  p.drawLine(QPointF(3, 3), QPointF(7.5, 3));
}

void arrowsLeftRight(QPainter& p, const QColor& c) {
  outline(p, c, 2.0);
  p.drawLine(QPointF(4, 8), QPointF(20, 8));
  p.drawLine(QPointF(20, 8), QPointF(16, 4));
  p.drawLine(QPointF(20, 8), QPointF(16, 12));
  p.drawLine(QPointF(20, 16), QPointF(4, 16));
  p.drawLine(QPointF(4, 16), QPointF(8, 12));
  p.drawLine(QPointF(4, 16), QPointF(8, 20));
}

void keyFill(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawEllipse(QPointF(7.5, 12), 5.5, 5.5);
  QPolygonF shaft;
  // The shaft starts at x = 11, inside the round bow that reaches x = 13, so the two shapes join
  // without a seam. The steps in its lower edge are the key's teeth.
  shaft << QPointF(11, 10.5) << QPointF(22, 10.5) << QPointF(22, 15.5) << QPointF(19.5, 15.5)
        << QPointF(19.5, 13.5) << QPointF(17.5, 13.5) << QPointF(17.5, 15) << QPointF(15.5, 15)
        << QPointF(15.5, 13.5) << QPointF(11, 13.5);
  p.drawPolygon(shaft);
  cutting(p, true);
  p.drawEllipse(QPointF(5.8, 12), 1.7, 1.7);
  cutting(p, false);
}

void circleDashed(QPainter& p, const QColor& c) {
  QPen pen = line(c, 2.0);
  // Dash lengths count in pen widths: at width 2 a dash is 4.4 units and a gap 3.2. Round caps
  // would lengthen each dash by 2 and shrink the gaps to 1.2.
  pen.setCapStyle(Qt::FlatCap);
  pen.setDashPattern({2.2, 1.6});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(12, 12), 9, 9);
}

void disc(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawEllipse(QPointF(12, 12), 10, 10);
}

void exclamationCircleFill(QPainter& p, const QColor& c) {
  disc(p, c);
  cutting(p, true);
  p.setPen(line(Qt::black, 2.4));
  p.drawLine(QPointF(12, 6.5), QPointF(12, 13));
  p.drawPoint(QPointF(12, 17));
  cutting(p, false);
}

void xmarkCircleFill(QPainter& p, const QColor& c) {
  disc(p, c);
  cutting(p, true);
  p.setPen(line(Qt::black, 2.2));
  p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
  p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
  cutting(p, false);
}

void arrowDownCircleFill(QPainter& p, const QColor& c) {
  disc(p, c);
  cutting(p, true);
  p.setPen(line(Qt::black, 2.2));
  p.drawLine(QPointF(12, 6.5), QPointF(12, 17));
  p.drawLine(QPointF(12, 17), QPointF(8, 13));
  p.drawLine(QPointF(12, 17), QPointF(16, 13));
  cutting(p, false);
}

// A rosette: a disc with a scalloped rim, the check cut out of it.
void checkmarkSealFill(QPainter& p, const QColor& c) {
  QPainterPath seal;
  // 24 points, 15° apart, alternate between radii 10.5 and 8.8, joined by straight edges.
  constexpr int bumps = 12;
  for (int i = 0; i < bumps * 2; ++i) {
    const double angle = M_PI * i / bumps;
    const double r = (i % 2 == 0) ? 10.5 : 8.8;
    const QPointF at(12 + std::cos(angle) * r, 12 + std::sin(angle) * r);
    if (i == 0)
      seal.moveTo(at);
    else
      seal.lineTo(at);
  }
  seal.closeSubpath();
  filled(p, c);
  p.drawPath(seal);
  cutting(p, true);
  tick(p, Qt::black, QPointF(12, 12.3), 0.95, 2.3);
  cutting(p, false);
}

// A compass: the web browser's symbol.
void safari(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
  filled(p, c);
  // Needle and tail are triangles on the same base through the centre, the upper right one solid
  // and the lower left one outlined.
  QPolygonF needle;
  needle << QPointF(16.5, 7.5) << QPointF(13.3, 13.3) << QPointF(10.7, 10.7);
  p.drawPolygon(needle);
  outline(p, c, 1.4);
  QPolygonF tail;
  tail << QPointF(7.5, 16.5) << QPointF(10.7, 10.7) << QPointF(13.3, 13.3);
  p.drawPolygon(tail);
}

void shippingBoxFill(QPainter& p, const QColor& c) {
  filled(p, c);
  QPolygonF lid;
  lid << QPointF(2.5, 7.5) << QPointF(5.5, 3) << QPointF(18.5, 3) << QPointF(21.5, 7.5);
  p.drawPolygon(lid);
  p.drawRoundedRect(QRectF(3, 8.5, 18, 12.5), 1.5, 1.5);
  cutting(p, true);
  // The first cut splits the lid over its full height, 3 to 7.5; the second is a slot in the body.
  p.drawRect(QRectF(10, 3, 4, 4.5));
  p.drawRoundedRect(QRectF(9, 11, 6, 2), 1, 1);
  cutting(p, false);
}

void arrowClockwise(QPainter& p, const QColor& c) {
  outline(p, c, 2.0);
  // A negative span runs clockwise: from 60° through 300° to 120°, leaving a 60° gap at the top.
  p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, -300 * 16);
  filled(p, c);
  QPolygonF head;
  head << QPointF(12.5, 0.8) << QPointF(17.5, 4.2) << QPointF(12.5, 7.6);
  p.drawPolygon(head);
}

using Drawing = void (*)(QPainter&, const QColor&);

// Built on the first call and constant afterwards. A new drawing function can be reached only once
// it has an entry here.
const QHash<QString, Drawing>& drawings() {
  static const QHash<QString, Drawing> table = {
      {QStringLiteral("plus"), plus},
      {QStringLiteral("clock"), clock},
      {QStringLiteral("clock.badge.exclamationmark"), clockBadgeExclamation},
      {QStringLiteral("lock.shield"), lockShieldOutline},
      {QStringLiteral("checkmark.shield.fill"), checkmarkShieldFill},
      {QStringLiteral("gearshape.2"), gears},
      {QStringLiteral("moon.zzz.fill"), moonZzz},
      {QStringLiteral("escape"), escape},
      {QStringLiteral("arrow.left.arrow.right"), arrowsLeftRight},
      {QStringLiteral("key.fill"), keyFill},
      {QStringLiteral("circle.dashed"), circleDashed},
      {QStringLiteral("exclamationmark.circle.fill"), exclamationCircleFill},
      {QStringLiteral("xmark.circle.fill"), xmarkCircleFill},
      {QStringLiteral("arrow.down.circle.fill"), arrowDownCircleFill},
      {QStringLiteral("checkmark.seal.fill"), checkmarkSealFill},
      {QStringLiteral("safari"), safari},
      {QStringLiteral("shippingbox.fill"), shippingBoxFill},
      {QStringLiteral("arrow.clockwise"), arrowClockwise},
  };
  return table;
}

}  // namespace

bool has(const QString& name) {
  return drawings().contains(name);
}

// An unknown name returns before the painter is touched, so the caller can go on to draw something
// else.
bool paint(QPainter& painter, const QString& name, const QColor& color) {
  const auto found = drawings().constFind(name);
  if (found == drawings().constEnd()) return false;
  (*found)(painter, color);
  return true;
}

}  // namespace kestrune::StatusSymbols
