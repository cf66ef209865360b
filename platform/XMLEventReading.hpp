#pragma once

#include <string_view>

#include "platform/XMLEventHandling.hpp"

namespace kestrune {

// An event-driven reader for small XML documents from untrusted peers: no
// namespace processing, no entity or document type declarations (a document
// that has one is refused), nothing loaded from outside, UTF-8 only.
class XMLEventReading {
 public:
  virtual ~XMLEventReading() = default;

  // True only when the whole document was read without error and no handler
  // call stopped it.
  virtual bool read(std::string_view document, XMLEventHandling& handler) const = 0;
};

}  // namespace kestrune
