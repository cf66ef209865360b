/*
 * Checks host text byte by byte and converts an endpoint to display text and to and from JSON.
 * Parsing does not apply the host rule, so a parsed endpoint can still be invalid.
 */
#include "core/direct/ConnectionEndpoint.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

bool hasInvalidHostCharacters(std::string_view text) {
  for (const char c : text) {
    // Colon and percent sign let through IPv6 literals with a zone, such as fe80::1%en0; brackets
    // are refused.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == ':' || c == '%';
    // Any byte of a multi-byte character is >= 0x80 and so is refused here too.
    if (!allowed) return true;
  }
  return false;
}

bool ConnectionEndpoint::isValidHost(std::string_view host) {
  return !host.empty() && host.size() <= maximumHostBytes && !hasInvalidHostCharacters(host);
}

std::string ConnectionEndpoint::description() const {
  // Brackets keep the port apart from the address: "::1" with port 80 gives "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

ConnectionEndpoint ConnectionEndpoint::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  return ConnectionEndpoint{reader.required<std::string>("host"), reader.required<std::uint16_t>("port")};
}

nlohmann::json ConnectionEndpoint::toJson() const {
  JsonObjectWriter writer;
  writer.set("host", host);
  writer.set("port", port);
  return writer.take();
}

}  // namespace kestrune::core
