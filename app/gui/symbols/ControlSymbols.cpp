/*
 * Draws a fixed set of named symbols as vector shapes in the colour given. paint() picks the
 * drawing function by name, and has() answers from its own list whether a name is known, so the
 * two must be kept in step. The shapes use fixed coordinates of up to about 24 units, so any other
 * size has to come from the painter's transform. Several symbols are layered: a shape is drawn,
 * part of it is cut out between cutting(p, true) and cutting(p, false), and coloured strokes may
 * follow.
 */
#include "app/gui/symbols/ControlSymbols.hpp"

#include "app/gui/symbols/SymbolStrokes.hpp"

#include <QPainterPath>
#include <QPolygonF>
#include <QSet>

namespace kestrune::ControlSymbols {

namespace {

using namespace SymbolStrokes;

void slash(QPainter& p, const QColor& c) {
  cutting(p, true);
  p.setPen(line(Qt::black, 4.5));
  p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
  cutting(p, false);
  p.setPen(line(c, 2.0));
  p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
}

void desktop(QPainter& p, const QColor& c) {
  outline(p, c);
  p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 2, 2);
  p.drawLine(QPointF(9, 20.5), QPointF(15, 20.5));
  // Starts at 16.5, the lower edge of the screen (3.5 + 13), so stand and screen join.
  p.drawLine(QPointF(12, 16.5), QPointF(12, 20.5));
}

void sliders(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  const double ys[] = {6, 12, 18};
  const double knobs[] = {8, 16, 11};
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(3, ys[i]), QPointF(21, ys[i]));
  filled(p, c);
  // Drawn after the three lines so that the knobs lie on top of them.
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(knobs[i], ys[i]), 2.6, 2.6);
}

void lock(QPainter& p, const QColor& c) {
  outline(p, c);
  p.drawRoundedRect(QRectF(5, 10.5, 14, 10.5), 2, 2);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so this
  // is the upper half of the ellipse. It ends at height 9.5, and the two short lines carry it down
  // to the body at 10.5.
  p.drawArc(QRectF(8, 3.5, 8, 12), 0, 180 * 16);
  p.drawLine(QPointF(8, 9.5), QPointF(8, 10.5));
  p.drawLine(QPointF(16, 9.5), QPointF(16, 10.5));
}

void network(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  p.drawLine(QPointF(12, 7), QPointF(12, 12));
  p.drawLine(QPointF(5.5, 12), QPointF(18.5, 12));
  p.drawLine(QPointF(5.5, 12), QPointF(5.5, 16));
  p.drawLine(QPointF(18.5, 12), QPointF(18.5, 16));
  p.drawRoundedRect(QRectF(8.5, 2.5, 7, 5), 1, 1);
  p.drawRoundedRect(QRectF(2, 16, 7, 5), 1, 1);
  p.drawRoundedRect(QRectF(15, 16, 7, 5), 1, 1);
}

void keyboard(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  p.drawRoundedRect(QRectF(2, 6, 20, 13), 2.5, 2.5);
  filled(p, c);
  // Each x is the middle of a key: 6 gives a square from 5 to 7.
  for (double x : {6.0, 10.0, 14.0, 18.0}) p.drawRect(QRectF(x - 1, 9, 2, 2));
  for (double x : {6.0, 10.0, 14.0, 18.0}) p.drawRect(QRectF(x - 1, 12.2, 2, 2));
  p.drawRoundedRect(QRectF(8, 15.4, 8, 1.8), 0.9, 0.9);
}

void speaker(QPainter& p, const QColor& c) {
  filled(p, c);
  QPolygonF body;
  body << QPointF(3, 9) << QPointF(7, 9) << QPointF(12, 4.5) << QPointF(12, 19.5) << QPointF(7, 15)
       << QPointF(3, 15);
  p.drawPolygon(body);
}

void speakerWaves(QPainter& p, const QColor& c) {
  speaker(p, c);
  outline(p, c, 1.8);
  // From -60 degrees over 120 degrees, both arcs open evenly around three o'clock; they reach x =
  // 17 and x = 22.
  p.drawArc(QRectF(9, 8, 8, 8), -60 * 16, 120 * 16);
  p.drawArc(QRectF(8, 4.5, 14, 15), -60 * 16, 120 * 16);
}

// The solid form cuts the pupil out of a filled almond, the other one fills a pupil inside an
// outlined almond.
void eye(QPainter& p, const QColor& c, bool solid) {
  QPainterPath almond;
  almond.moveTo(2, 12);
  // The curve goes only halfway to its control point: with 1.5 and 22.5 the almond spans 6.75 to
  // 17.25 in height.
  almond.quadTo(12, 1.5, 22, 12);
  almond.quadTo(12, 22.5, 2, 12);
  if (solid) {
    filled(p, c);
    p.drawPath(almond);
    cutting(p, true);
    p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
    cutting(p, false);
  } else {
    outline(p, c, 1.8);
    p.drawPath(almond);
    filled(p, c);
    p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
  }
}

void bolt(QPainter& p, const QColor& c) {
  filled(p, c);
  QPolygonF shape;
  shape << QPointF(13.5, 2) << QPointF(5, 13.5) << QPointF(11, 13.5) << QPointF(9.5, 22) << QPointF(19, 9.5)
        << QPointF(13, 9.5);
  p.drawPolygon(shape);
}

void moon(QPainter& p, const QColor& c) {
  QPainterPath disc;
  disc.addEllipse(QPointF(11, 12.5), 8.5, 8.5);
  QPainterPath bite;
  bite.addEllipse(QPointF(16, 8), 7, 7);
  filled(p, c);
  // The crescent is computed as a path, so nothing already painted has to be cut away.
  p.drawPath(disc.subtracted(bite));
}

void qrcode(QPainter& p, const QColor& c) {
  outline(p, c, 1.8);
  for (const QPointF at : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14)}) {
    p.drawRect(QRectF(at, QSizeF(7, 7)));
  }
  filled(p, c);
  // Each 2-unit square sits in the middle of its 7-unit frame: 3 + 2.5 gives 5.5.
  for (const QPointF at : {QPointF(5.5, 5.5), QPointF(16.5, 5.5), QPointF(5.5, 16.5)}) {
    p.drawRect(QRectF(at, QSizeF(2, 2)));
  }
  // Five dots fill the fourth corner from 14 to 21 (18.5 + 2.5), the same extent as a frame.
  for (const QPointF at :
       {QPointF(14, 14), QPointF(18.5, 14), QPointF(14, 18.5), QPointF(18.5, 18.5), QPointF(16.25, 16.25)}) {
    p.drawRect(QRectF(at, QSizeF(2.5, 2.5)));
  }
}

void arrowUpForward(QPainter& p, const QColor& c) {
  outline(p, c, 2.2);
  p.drawLine(QPointF(6, 18), QPointF(18, 6));
  p.drawLine(QPointF(9, 6), QPointF(18, 6));
  p.drawLine(QPointF(18, 6), QPointF(18, 15));
}

void personKey(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawEllipse(QPointF(9, 7), 4, 4);
  QPainterPath body;
  body.moveTo(1.5, 21);
  body.cubicTo(1.5, 14, 16.5, 14, 16.5, 21);
  body.closeSubpath();
  p.drawPath(body);
  // The key, cut free of the person.
  cutting(p, true);
  p.drawEllipse(QPointF(18, 14), 4.6, 4.6);
  p.setPen(line(Qt::black, 4.2));
  p.drawLine(QPointF(18, 14), QPointF(18, 23));
  cutting(p, false);
  outline(p, c, 1.7);
  p.drawEllipse(QPointF(18, 12.5), 2.6, 2.6);
  // Begins at 15.1, the lower edge of the key's ring (12.5 + 2.6).
  p.drawLine(QPointF(18, 15.1), QPointF(18, 22));
  p.drawLine(QPointF(18, 19), QPointF(20, 19));
}

void shieldExclamation(QPainter& p, const QColor& c) {
  QPainterPath shield;
  shield.moveTo(12, 2);
  shield.lineTo(20.5, 5);
  shield.cubicTo(20.5, 14, 17, 19.5, 12, 22);
  shield.cubicTo(7, 19.5, 3.5, 14, 3.5, 5);
  shield.closeSubpath();
  filled(p, c);
  p.drawPath(shield);
  cutting(p, true);
  p.setPen(line(Qt::black, 2.4));
  p.drawLine(QPointF(12, 7), QPointF(12, 13));
  // The dot is a filled ellipse without an outline, otherwise the wide pen of the bar would
  // enlarge it.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawEllipse(QPointF(12, 16.8), 1.4, 1.4);
  cutting(p, false);
}

void clockwiseCircle(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawEllipse(QPointF(12, 12), 10, 10);
  cutting(p, true);
  p.setPen(line(Qt::black, 2.2));
  p.setBrush(Qt::NoBrush);
  // Runs from 100 over 290 degrees to 390, that is 30, leaving a gap of 70 degrees at the upper
  // right. The arrowhead sits at the 100-degree end and points right into the gap, so the arrow
  // reads as clockwise.
  p.drawArc(QRectF(7, 7, 10, 10), 100 * 16, 290 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  QPolygonF head;
  head << QPointF(10.2, 4.8) << QPointF(14.2, 7) << QPointF(10.2, 9.6);
  p.drawPolygon(head);
  cutting(p, false);
}

}  // namespace

bool has(const QString& name) {
  // Built once, at the first call. A name listed here without a branch in paint() would be
  // reported as known yet draw nothing.
  static const QSet<QString> names = {QStringLiteral("desktopcomputer"),
                                      QStringLiteral("slider.horizontal.3"),
                                      QStringLiteral("lock"),
                                      QStringLiteral("network"),
                                      QStringLiteral("keyboard"),
                                      QStringLiteral("speaker.wave.2.fill"),
                                      QStringLiteral("speaker.slash.fill"),
                                      QStringLiteral("eye"),
                                      QStringLiteral("eye.slash.fill"),
                                      QStringLiteral("bolt"),
                                      QStringLiteral("moon"),
                                      QStringLiteral("qrcode"),
                                      QStringLiteral("arrow.up.forward"),
                                      QStringLiteral("person.badge.key.fill"),
                                      QStringLiteral("exclamationmark.shield.fill"),
                                      QStringLiteral("arrow.clockwise.circle.fill")};
  return names.contains(name);
}

// Returns false for an unknown name and leaves the painter untouched, so a caller can try
// something else.
bool paint(QPainter& p, const QString& name, const QColor& c) {
  if (name == QLatin1String("desktopcomputer")) {
    desktop(p, c);
  } else if (name == QLatin1String("slider.horizontal.3")) {
    sliders(p, c);
  } else if (name == QLatin1String("lock")) {
    lock(p, c);
  } else if (name == QLatin1String("network")) {
    network(p, c);
  } else if (name == QLatin1String("keyboard")) {
    keyboard(p, c);
  } else if (name == QLatin1String("speaker.wave.2.fill")) {
    speakerWaves(p, c);
  } else if (name == QLatin1String("speaker.slash.fill")) {
    // The crossed-out speaker is drawn without its waves, and the slash comes last because it cuts
    // into the body.
    speaker(p, c);
    slash(p, c);
  } else if (name == QLatin1String("eye")) {
    eye(p, c, false);
  } else if (name == QLatin1String("eye.slash.fill")) {
    // Uses the solid eye, whose pupil is a hole, before the slash cuts across it.
    eye(p, c, true);
    slash(p, c);
  } else if (name == QLatin1String("bolt")) {
    bolt(p, c);
  } else if (name == QLatin1String("moon")) {
    moon(p, c);
  } else if (name == QLatin1String("qrcode")) {
    qrcode(p, c);
  } else if (name == QLatin1String("arrow.up.forward")) {
    arrowUpForward(p, c);
  } else if (name == QLatin1String("person.badge.key.fill")) {
    personKey(p, c);
  } else if (name == QLatin1String("exclamationmark.shield.fill")) {
    shieldExclamation(p, c);
  } else if (name == QLatin1String("arrow.clockwise.circle.fill")) {
    clockwiseCircle(p, c);
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrune::ControlSymbols
