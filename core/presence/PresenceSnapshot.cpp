/*
 * Checks the presence record against its limits and converts it to and from JSON. Parsing and
 * validation are separate: fromJson settles keys and types by throwing, while isValid judges sizes
 * and ranges and returns false. A record read from JSON needs both, since fromJson does not call
 * isValid.
 */
#include "core/presence/PresenceSnapshot.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/Utf8Text.hpp"

namespace kestrune::core {

namespace {

// Text as the record's JSON carries it: UTF-8 only.
bool isBoundedText(const std::string& text, std::size_t maxBytes) {
  // Limits count bytes, not characters: 128 bytes hold only 64 two-byte letters.
  return !text.empty() && text.size() <= maxBytes && text.find('\0') == std::string::npos &&
         isWellFormedUtf8(text);
}

// A missing key and an explicit null both give nullopt; a value of another type throws from get.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Throws for a missing key, a non-string value and a name that fromWireName does not know.
template <class E>
E requiredCase(const nlohmann::json& json, const char* key) {
  const auto value = fromWireName<E>(json.at(key).get<std::string>());
  if (!value) throw std::invalid_argument("unknown case");
  return *value;
}

std::int64_t requiredInteger(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  // Without this check get would silently truncate a float, turning 2.7 into 2; even 2.0 is
  // refused.
  if (!value.is_number_integer()) throw std::invalid_argument("not an integer");
  return value.get<std::int64_t>();
}

}  // namespace

bool PresenceSnapshot::isValid() const {
  if (version != currentVersion) return false;
  if (!isBoundedText(hostName, maxHostNameBytes)) return false;
  // Zero is the field's default, so a record whose time was never set is invalid.
  if (!std::isfinite(updatedAt) || !(updatedAt > 0)) return false;
  if (lanEndpoints.size() > maxLanEndpoints) return false;
  for (const auto& endpoint : lanEndpoints) {
    if (!endpoint.isValid()) return false;
  }
  if (externalEndpoint && !externalEndpoint->isValid()) return false;
  if (displayCount < 0 || displayCount > maxDisplayCount) return false;
  if (wallpaperHash && !isBoundedText(*wallpaperHash, maxWallpaperHashBytes)) return false;
  if (wallpaperThumbnailBase64) {
    const auto& text = *wallpaperThumbnailBase64;
    // The text length is bounded before decoding to limit the work. The two limits match: 16,384
    // characters / 4 * 3 = 12,288 bytes.
    if (text.empty() || text.size() > maxThumbnailBase64Length) return false;
    const auto decoded = base64Decode(text);
    if (!decoded || decoded->empty() || decoded->size() > maxThumbnailBytes) return false;
  }
  return true;
}

// ordered_json keeps insertion order, so the keys appear in the order assigned here. Empty
// optionals are left out rather than written as null.
nlohmann::ordered_json PresenceSnapshot::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = version;
  json["hostName"] = hostName;
  json["state"] = std::string(wireName(state));
  json["updatedAt"] = updatedAt;
  auto endpoints = nlohmann::ordered_json::array();
  for (const auto& endpoint : lanEndpoints) endpoints.push_back(nlohmann::ordered_json(endpoint.toJson()));
  json["lanEndpoints"] = std::move(endpoints);
  if (externalEndpoint) json["externalEndpoint"] = nlohmann::ordered_json(externalEndpoint->toJson());
  json["natBehavior"] = std::string(wireName(natBehavior));
  json["displayCount"] = displayCount;
  if (wallpaperHash) json["wallpaperHash"] = *wallpaperHash;
  if (wallpaperThumbnailBase64) json["wallpaperThumbnailBase64"] = *wallpaperThumbnailBase64;
  return json;
}

PresenceSnapshot PresenceSnapshot::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("not an object");
  PresenceSnapshot snapshot;
  snapshot.version = requiredInteger(json, "version");
  snapshot.hostName = json.at("hostName").get<std::string>();
  snapshot.state = requiredCase<HostAvailabilityState>(json, "state");
  const auto& updatedAt = json.at("updatedAt");
  // Whole and fractional seconds are both accepted, such as 1700000000 and 1700000000.5.
  if (!updatedAt.is_number()) throw std::invalid_argument("not a number");
  snapshot.updatedAt = updatedAt.get<double>();
  const auto& endpoints = json.at("lanEndpoints");
  // Iterating a JSON object would visit its values, so without this check an object of endpoints
  // would pass as a list.
  if (!endpoints.is_array()) throw std::invalid_argument("not an array");
  for (const auto& endpoint : endpoints)
    snapshot.lanEndpoints.push_back(ConnectionEndpoint::fromJson(endpoint));
  if (const auto it = json.find("externalEndpoint"); it != json.end() && !it->is_null()) {
    snapshot.externalEndpoint = ConnectionEndpoint::fromJson(*it);
  }
  snapshot.natBehavior = requiredCase<NATMappingBehavior>(json, "natBehavior");
  snapshot.displayCount = requiredInteger(json, "displayCount");
  snapshot.wallpaperHash = optionalText(json, "wallpaperHash");
  snapshot.wallpaperThumbnailBase64 = optionalText(json, "wallpaperThumbnailBase64");
  return snapshot;
}

}  // namespace kestrune::core
