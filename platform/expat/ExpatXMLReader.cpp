/*
 * Runs one complete UTF-8 document through a fresh expat parser and passes its elements,
 * attributes and text to the caller's handler as events. The static callbacks reach the handler
 * through a ReadState on read()'s stack. A refusal by the handler, or a document type or entity
 * declaration, ends the parse and makes read() return false. Events sent before that point are not
 * taken back, so a caller must discard what it gathered when the result is false.
 */
#include "platform/expat/ExpatXMLReader.hpp"

#include <limits>
#include <memory>

#include <expat.h>

#include "core/base/Utf8Text.hpp"

namespace kestrune {

namespace {

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

struct ReadState {
  XML_Parser parser = nullptr;
  XMLEventHandling* handler = nullptr;
  bool refused = false;
};

ReadState& stateOf(void* userData) {
  return *static_cast<ReadState*>(userData);
}

// The flag is needed besides the stop: expat may still deliver a callback or two after
// XML_StopParser, such as the end of an empty element, and the handlers check it first.
void stop(ReadState& state) {
  state.refused = true;
  XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto& state = stateOf(userData);
  if (state.refused) return;
  if (!state.handler->startElement(name)) {
    stop(state);
    return;
  }
  // Expat passes names and values alternately in one null-terminated array: for x="1" y="2" the
  // handler gets ("x", "1"), then ("y", "2").
  for (auto** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    if (!state.handler->attribute(pair[0], pair[1])) {
      stop(state);
      return;
    }
  }
}

void XMLCALL onEnd(void* userData, const XML_Char* name) {
  auto& state = stateOf(userData);
  if (!state.refused && !state.handler->endElement(name)) stop(state);
}

// The text is not null-terminated, so the length must go along; expat may also split one run of
// text over several calls.
void XMLCALL onCharacters(void* userData, const XML_Char* text, int length) {
  auto& state = stateOf(userData);
  if (!state.refused &&
      !state.handler->characters(std::string_view(text, static_cast<std::size_t>(length)))) {
    stop(state);
  }
}

// A document type declaration is where entities, external subsets and entity
// expansion bombs come from: the read ends as soon as one starts.
void XMLCALL onDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(stateOf(userData));
}

void XMLCALL onEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(stateOf(userData));
}

// The first argument here is the parser, not the user data, so no state is set: the error return
// itself makes XML_Parse fail.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

}  // namespace

bool ExpatXMLReader::read(std::string_view document, XMLEventHandling& handler) const {
  // UTF-8 only: a UTF-16 document hides its declarations from any byte-level
  // check, and expat would otherwise follow the document's own encoding label.
  if (!core::isWellFormedUtf8(document)) return false;
  // XML_Parse takes its length as an int, so a larger document could not be passed in one call.
  if (document.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;

  ParserHandle parser(XML_ParserCreate("UTF-8"));
  if (!parser) return false;
  ReadState state{parser.get(), &handler, false};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onCharacters);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_TRUE marks this as the last piece, so a document cut off inside an element is an error.
  const auto status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  return status == XML_STATUS_OK && !state.refused;
}

}  // namespace kestrune
