/*
 * Validates a device registration and converts it to and from JSON. fromJson checks key presence
 * and type but not the hexadecimal form, so a caller that needs well-formed values calls isValid
 * afterwards.
 */
#include "core/presence/PresenceDeviceRegistration.hpp"

#include <nlohmann/json.hpp>

#include "core/base/LowercaseHex.hpp"

namespace kestrune::core {

bool PresenceDeviceRegistration::isValid() const {
  return isLowercaseDeviceTag(tag) && isLowercaseSHA256Hex(tokenHash);
}

nlohmann::ordered_json PresenceDeviceRegistration::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["tag"] = tag;
  json["tokenHash"] = tokenHash;
  return json;
}

PresenceDeviceRegistration PresenceDeviceRegistration::fromJson(const nlohmann::json& json) {
  return {json.at("tag").get<std::string>(), json.at("tokenHash").get<std::string>()};
}

}  // namespace kestrune::core
