#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// True when any character is outside the 66 that host texts may hold; false for "".
bool hasInvalidHostCharacters(std::string_view text);

// A host (name, dotted IPv4, or IPv6 literal without brackets) and a port.
// Construction stores both unchecked: consumers of outside endpoints call isValid.
struct ConnectionEndpoint {
  std::string host;
  std::uint16_t port = 0;

  static constexpr std::size_t maximumHostBytes = 253;

  // The library's one host rule: not empty, at most 253 bytes, allowed characters only.
  static bool isValidHost(std::string_view host);
  bool isValid() const { return isValidHost(host) && port != 0; }
  std::string description() const;

  static ConnectionEndpoint fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const ConnectionEndpoint&, const ConnectionEndpoint&) = default;
};

}  // namespace kestrune::core
