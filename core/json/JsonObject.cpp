#include "core/json/JsonObject.hpp"

namespace kestrune::core {

std::optional<nlohmann::json> parseJsonText(std::string_view text, std::size_t maximumBytes,
                                            int maximumDepth) {
  if (text.size() > maximumBytes) return std::nullopt;
  // nlohmann's reader takes a NUL byte for the end of input and ignores what
  // follows; JSON text never holds a raw NUL, so refuse it outright.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  bool tooDeep = false;
  // The parser callback sees the depth of every value; refusing deep nesting
  // here keeps a hostile document from costing stack in later recursive walks.
  const nlohmann::json::parser_callback_t limitDepth = [&](int depth, nlohmann::json::parse_event_t,
                                                           nlohmann::json&) {
    if (depth > maximumDepth) tooDeep = true;
    return !tooDeep;
  };
  auto json = nlohmann::json::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || json.is_discarded()) return std::nullopt;
  return json;
}

std::string writeJsonText(const nlohmann::json& json) {
  try {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw JsonError(error.what());
  }
}

}  // namespace kestrune::core
