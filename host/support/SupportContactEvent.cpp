/*
 * Turns a message posted by the support page into a typed event, or into nothing when a check
 * fails. The cheap checks come first: handler name, size and nesting are settled on the raw text
 * before the parser allocates anything. The parsed object's values are then measured, and "type"
 * picks the event.
 */
#include "host/support/SupportContactEvent.hpp"

#include <nlohmann/json.hpp>

namespace kestrune {

namespace {

// The outer object counts as one level; the seventeenth open bracket is refused.
constexpr std::size_t maximumNesting = 16;

// Refuses deep nesting before the parser builds it (the text is bounded, but
// a few thousand brackets would still make a deep tree).
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  // Brackets inside text do not nest, and an escaped quote does not end the text: {"a":"\"["}
  // reaches depth 1 only.
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maximumNesting) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Reached only above zero, so a stray closing bracket cannot wrap the unsigned depth; the
      // parser refuses such text later.
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<SupportContactEvent> SupportContactEvent::fromScriptMessage(std::string_view name,
                                                                          std::string_view body) {
  if (name != handlerName) return std::nullopt;
  if (body.size() > maximumMessageBytes || nestsTooDeep(body)) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const auto& item : json.items()) {
    // Covers the object's own text values, whatever their key; nested ones never reach an event.
    if (item.value().is_string() && item.value().get_ref<const std::string&>().size() > maximumValueBytes)
      return std::nullopt;
  }
  // Returns copies, because the event outlives json. Text that is present but empty is kept, not
  // replaced by the fallback.
  const auto text = [&json](const char* key, const char* fallback) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::string(fallback);
    return found->get<std::string>();
  };
  const auto type = json.find("type");
  if (type == json.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "ready") return SupportContactEvent{Ready{text("appId", "other")}};
  if (kind == "submitted")
    return SupportContactEvent{Submitted{text("inquiryId", ""), text("category", "other")}};
  if (kind == "network_error") return SupportContactEvent{NetworkError{text("reason", "unknown")}};
  return std::nullopt;
}

}  // namespace kestrune
