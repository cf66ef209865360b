#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// What the host tells the relay about one registered device: its tag and the
// hash of its client access token (never the token itself).
struct PresenceDeviceRegistration {
  std::string tag;
  std::string tokenHash;

  // A 32-byte and a 64-byte lower-case hexadecimal text.
  bool isValid() const;

  nlohmann::ordered_json toJson() const;
  // Both keys required as strings; other keys ignored. Throws on anything else.
  static PresenceDeviceRegistration fromJson(const nlohmann::json& json);

  friend bool operator==(const PresenceDeviceRegistration&, const PresenceDeviceRegistration&) = default;
};

}  // namespace kestrune::core
