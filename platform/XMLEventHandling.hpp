#pragma once

#include <string_view>

namespace kestrune {

// Receives the events of one XML read. Element names arrive as written, prefix
// included; an element's attributes follow its start, one call each, in
// document order. Text may arrive in several pieces. Each call returns false
// to stop the read, which then fails.
class XMLEventHandling {
 public:
  virtual ~XMLEventHandling() = default;

  virtual bool startElement(std::string_view qualifiedName) = 0;
  virtual bool endElement(std::string_view qualifiedName) = 0;
  virtual bool characters(std::string_view text) = 0;
  // Ignored unless a handler needs them.
  virtual bool attribute(std::string_view /*qualifiedName*/, std::string_view /*value*/) { return true; }
};

}  // namespace kestrune
