#pragma once

#include <QColor>
#include <QPainter>
#include <QString>

namespace kestrune::ControlSymbols {

// The symbols of the main window's sidebar and the tray popover's controls,
// drawn into the 24 × 24 box the painter is scaled to.
bool has(const QString& name);
// False for a name it does not draw.
bool paint(QPainter& painter, const QString& name, const QColor& color);

}  // namespace kestrune::ControlSymbols
