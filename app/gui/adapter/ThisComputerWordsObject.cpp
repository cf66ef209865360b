/*
 * Hands a view's text to the core substitution as UTF-8 and converts the result back.
 */
#include "app/gui/adapter/ThisComputerWordsObject.hpp"

#include "core/base/ThisComputerWords.hpp"

namespace kestrune {

QString ThisComputerWordsObject::text(const QString& source) const {
  return QString::fromStdString(core::withThisComputerWords(source.toStdString()));
}

}  // namespace kestrune
