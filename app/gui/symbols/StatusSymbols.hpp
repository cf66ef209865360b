#pragma once

#include <QColor>
#include <QPainter>
#include <QString>

namespace kestrune::StatusSymbols {

// The symbols of the sheets, the settings pages and their status lines (time,
// shields, keys, the update sheet's actions), drawn into the 24 × 24 box the
// painter is scaled to.
bool has(const QString& name);
// False for a name it does not draw.
bool paint(QPainter& painter, const QString& name, const QColor& color);

}  // namespace kestrune::StatusSymbols
