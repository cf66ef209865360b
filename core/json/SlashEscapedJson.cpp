#include "core/json/SlashEscapedJson.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

std::string writeSlashEscapedJsonText(const nlohmann::ordered_json& json) {
  std::string text;
  try {
    text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw JsonError(error.what());
  }
  // Outside strings JSON has no "/", and nlohmann never escapes one, so every
  // "/" of the text is a literal slash inside a string: "\/" reads back the same.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kestrune::core
