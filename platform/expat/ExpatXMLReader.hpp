#pragma once

#include "platform/XMLEventReading.hpp"

namespace kestrune {

// XMLEventReading on expat. Stateless; each read has a parser of its own.
class ExpatXMLReader final : public XMLEventReading {
 public:
  bool read(std::string_view document, XMLEventHandling& handler) const override;
};

}  // namespace kestrune
