/*
 * Works out how many elements a document draws without drawing it. count lets expat read the text
 * once, and the handlers fill a Scan with a flat element tree, the references in document order
 * and a table of identifiers. expandedCount then walks that tree from the root and adds up
 * children and reference targets, keeping each finished element's count for later references to
 * it. The limit works twice: it stops the parse when the Scan grows past it, and it caps the sums.
 */
#include "platform/rsvg/SvgExpansion.hpp"

// Debian's expat is built with document type support, whose entity
// amplification bound is declared only under this name.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kestrune::SvgExpansion {

namespace {

// Marks a missing index: no child, no sibling, or a reference without a target.
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Entities may shorten a document but not inflate it: a few namespace names
// are what real drawings define. Past this the scan (and so the picture) is refused.
constexpr float maximumEntityAmplification = 4.0f;

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// A node of the flat tree; links are indices into Scan::elements, which stay valid when the vector
// grows, as pointers would not.
struct Element {
  std::uint32_t firstChild = none;
  std::uint32_t nextSibling = none;
  std::uint32_t firstReference = 0;  // into Scan::references, up to the next element's
};

// An element whose end tag has not been read. Remembering its last child lets the next one be
// linked without walking the siblings.
struct Open {
  std::uint32_t element;
  std::uint32_t lastChild = none;
};

struct Scan {
  XML_Parser parser = nullptr;
  std::size_t limit = 0;
  bool overLimit = false;
  std::vector<Element> elements;
  std::vector<Open> open;
  std::vector<std::string> references;  // target identifiers, grouped by element in document order
  std::unordered_map<std::string, std::uint32_t> identifiers;  // the first element of each

  // Elements and references share one limit, since both take memory.
  bool full() const { return elements.size() + references.size() > limit; }
  // expat may still call a handler after it is stopped, such as the end handler of an empty
  // element, so onStart and onEnd test overLimit.
  void stop() {
    overLimit = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The parser does no namespace processing, so names arrive with their prefix: "xlink:href" gives
// "href", whatever the prefix is.
std::string_view localName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The identifiers an attribute value names: "#id" in an href, url(#id) anywhere.
void collectReferences(Scan& scan, std::string_view name, std::string_view value) {
  if (localName(name) == "href") {
    const auto target = trimmed(value);
    // "#a" is stored as "a". A bare "#" and a target outside the document, such as "other.svg#a",
    // are left out.
    if (target.size() > 1 && target.front() == '#') scan.references.emplace_back(target.substr(1));
    return;
  }
  for (auto at = value.find("url("); at != std::string_view::npos; at = value.find("url(", at)) {
    auto rest = value.substr(at + 4);
    // Moved on before the tests below, so that continue cannot find the same "url(" again.
    at += 4;
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '#') continue;
    rest.remove_prefix(1);
    std::size_t length = 0;
    // The identifier ends at a bracket, quote or space: "fill:url( '#g1' );stroke:url(#g2)" yields
    // g1 and g2.
    while (length < rest.size() && rest[length] != ')' && rest[length] != '\'' && rest[length] != '"' &&
           !isSpace(rest[length]))
      ++length;
    if (length > 0) scan.references.emplace_back(rest.substr(0, length));
  }
}

void XMLCALL onStart(void* userData, const XML_Char* /*name*/, const XML_Char** attributes) {
  auto& scan = *static_cast<Scan*>(userData);
  if (scan.overLimit) return;
  const auto index = static_cast<std::uint32_t>(scan.elements.size());
  Element element;
  // Taken before this element's attributes add to the list, so it marks where its own references
  // begin.
  element.firstReference = static_cast<std::uint32_t>(scan.references.size());
  scan.elements.push_back(element);
  if (!scan.open.empty()) {
    auto& parent = scan.open.back();
    if (parent.lastChild == none)
      scan.elements[parent.element].firstChild = index;
    else
      scan.elements[parent.lastChild].nextSibling = index;
    parent.lastChild = index;
  }
  scan.open.push_back(Open{index});
  for (auto** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    const std::string_view name(pair[0]), value(pair[1]);
    // try_emplace keeps the first element when an identifier occurs twice.
    if (name == "id" || name == "xml:id") scan.identifiers.try_emplace(std::string(trimmed(value)), index);
    collectReferences(scan, name, value);
  }
  // Tested after the attributes, so the vectors can pass the limit by no more than one element and
  // its references.
  if (scan.full()) scan.stop();
}

void XMLCALL onEnd(void* userData, const XML_Char*) {
  auto& scan = *static_cast<Scan*>(userData);
  if (!scan.overLimit && !scan.open.empty()) scan.open.pop_back();
}

// An external entity is never loaded, by librsvg either.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_OK;
}

// Adds without passing cap: with a cap of 50001, 30000 + 30000 gives 50001. Nested references
// multiply counts quickly, and a plain sum could wrap round to a small number.
std::size_t saturatingAdd(std::size_t a, std::size_t b, std::size_t cap) {
  return a >= cap || b >= cap || a + b >= cap ? cap : a + b;
}

// Each element's drawn count: itself, its children's, and its references'
// targets'; by depth-first walk without recursion (documents nest deeply).
std::optional<std::size_t> expandedCount(const Scan& scan) {
  const auto& elements = scan.elements;
  if (elements.empty()) return 0;
  const std::size_t cap = scan.limit + 1;
  // Resolved after the parse, because a reference may stand before the element it names.
  std::vector<std::uint32_t> targets(scan.references.size(), none);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (const auto found = scan.identifiers.find(scan.references[i]); found != scan.identifiers.end())
      targets[i] = found->second;
  }
  // An element's references end where the next element's begin. With starts 0, 2, 2 and three
  // references, element 0 has two, element 1 none and element 2 the last.
  auto referencesEnd = [&](std::uint32_t element) {
    return element + 1 < elements.size() ? elements[element + 1].firstReference
                                         : static_cast<std::uint32_t>(targets.size());
  };
  enum class State : std::uint8_t { unvisited, counting, counted };
  std::vector<State> states(elements.size(), State::unvisited);
  std::vector<std::size_t> counts(elements.size(), 0);
  struct Frame {
    std::uint32_t element;
    std::uint32_t nextChild;
    std::uint32_t nextReference;
    std::size_t count;
  };
  std::vector<Frame> frames;
  frames.push_back(Frame{0, elements[0].firstChild, elements[0].firstReference, 1});
  states[0] = State::counting;
  while (!frames.empty()) {
    // This reference dies when frames grows or shrinks, so nothing may use it after the push or
    // pop below.
    auto& frame = frames.back();
    std::uint32_t next = none;
    if (frame.nextChild != none) {
      next = frame.nextChild;
      frame.nextChild = elements[next].nextSibling;
    } else if (frame.nextReference < referencesEnd(frame.element)) {
      next = targets[frame.nextReference++];
      if (next == none) continue;  // names nothing in this document
    } else {
      // Children and references are done, so the total is final and is added to the frame that led
      // here. If g holds two paths, it counts 3, and a use of it counts 1 + 3 = 4.
      states[frame.element] = State::counted;
      counts[frame.element] = frame.count;
      const auto count = frame.count;
      frames.pop_back();
      if (!frames.empty()) frames.back().count = saturatingAdd(frames.back().count, count, cap);
      continue;
    }
    switch (states[next]) {
      case State::counted:
        // Already worked out, so it is added without a second walk; this keeps the time in step
        // with the stored elements and references, not with the drawn count.
        frame.count = saturatingAdd(frame.count, counts[next], cap);
        break;
      case State::counting:
        return std::nullopt;  // an element drawn inside itself
      case State::unvisited:
        states[next] = State::counting;
        frames.push_back(Frame{next, elements[next].firstChild, elements[next].firstReference, 1});
        break;
    }
  }
  return counts[0];
}

}  // namespace

std::optional<std::size_t> count(std::string_view document, std::size_t limit) {
  // XML_Parse takes the length as an int.
  if (document.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::nullopt;
  Scan scan;
  scan.parser = parser.get();
  scan.limit = limit;
  XML_SetUserData(parser.get(), &scan);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (!XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), maximumEntityAmplification))
    return std::nullopt;
  const auto status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // Must come before the status test: stopping the parser makes XML_Parse report an error, which
  // would otherwise pass for malformed XML.
  if (scan.overLimit) return limit + 1;
  if (status != XML_STATUS_OK) return std::nullopt;
  return expandedCount(scan);
}

}  // namespace kestrune::SvgExpansion
