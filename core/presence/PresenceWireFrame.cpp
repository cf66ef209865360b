/*
 * Builds presence wire text and the room URL from checked values, and reads forwarded text back
 * into a ServerFrame. Each function works on its arguments alone, so there is no shared state and
 * no required call order. The builders refuse bad input with a PresenceError and measure the
 * finished text against maxFrameBytes. The reader answers a fault with nothing and no reason, and
 * it checks only shape: what v, type and the optional members mean is left to the caller.
 */
#include "core/presence/PresenceWireFrame.hpp"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "core/json/JsonObject.hpp"
#include "core/presence/PresenceEnvelope.hpp"

namespace kestrune::core::PresenceWireFrame {

Expected<boost::urls::url, PresenceError> presenceWebSocketURL(
    std::string_view baseURL, std::string_view roomID,
    const std::vector<std::pair<std::string, std::string>>& queryItems, bool allowLoopbackInsecure) {
  if (!ServerURLPolicy::isAcceptableServerURL(baseURL, allowLoopbackInsecure)) {
    return Unexpected{PresenceError::invalidURL()};
  }
  // The room goes into the path unescaped, so it must be lowercase hex before it gets there.
  if (!isLowercaseSHA256Hex(roomID)) return Unexpected{PresenceError::invalidRoomID()};
  const auto parsed = boost::urls::parse_uri(trimWhitespaceAndNewlines(baseURL));
  if (!parsed || !parsed->has_scheme()) return Unexpected{PresenceError::invalidURL()};
  boost::urls::url url(*parsed);
  const std::string scheme = lowercased(url.scheme());
  if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else if ((scheme == "http" || scheme == "ws") && allowLoopbackInsecure) {
    url.set_scheme("ws");
  } else {
    return Unexpected{PresenceError::invalidURL()};
  }
  std::string_view base = url.encoded_path();
  // Outer slashes are stripped so the join below cannot double them: "/relay/" becomes "relay" and
  // then "/relay/v2/presence/" plus the room, while "/" or an empty path gives just
  // "/v2/presence/" plus the room.
  if (base == "/") base = {};
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // base still points into url's own buffer, so its text is copied here before set_encoded_path
  // rewrites that buffer.
  std::string path = base.empty() ? std::string() : "/" + std::string(base);
  path += "/v2/presence/";
  path += roomID;
  url.set_encoded_path(path);
  url.remove_query();
  // params writes through to url, so each append edits url itself. Any query of the base URL is
  // already gone by then.
  auto params = url.params();
  for (const auto& [key, value] : queryItems) params.append({key, value});
  return url;
}

Expected<std::string, PresenceError> makeSyncDevicesText(
    const std::vector<PresenceDeviceRegistration>& registrations) {
  if (registrations.size() > maxRegistrations) return Unexpected{PresenceError::oversizedPayload()};
  std::set<std::string> tags;
  // Starting from an array rather than null means an empty registration list still sends "devices"
  // as [].
  auto devices = nlohmann::ordered_json::array();
  for (const auto& registration : registrations) {
    // insert reports false for a tag already seen, so one duplicate or invalid registration fails
    // the whole list instead of being skipped.
    if (!registration.isValid() || !tags.insert(registration.tag).second) {
      return Unexpected{PresenceError::malformedEnvelope()};
    }
    devices.push_back(registration.toJson());
  }
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["v"] = version;
  frame["type"] = "sync_devices";
  frame["devices"] = std::move(devices);
  std::string text;
  // dump throws on a string that is not valid UTF-8, which becomes an ordinary error here.
  try {
    text = frame.dump();
  } catch (const nlohmann::json::exception&) {
    return Unexpected{PresenceError::malformedEnvelope()};
  }
  if (text.size() > maxFrameBytes) return Unexpected{PresenceError::oversizedPayload()};
  return text;
}

Expected<std::string, PresenceError> makePublishText(std::string_view envelope, std::uint64_t revision,
                                                     bool hostOnline) {
  const auto decoded = base64Decode(envelope);
  if (!decoded) return Unexpected{PresenceError::malformedEnvelope()};
  // Both bounds apply to the decoded bytes, not to the base64 text: the 28-byte minimum is 40
  // characters with padding.
  if (decoded->size() > PresenceEnvelope::maxPayloadBytes)
    return Unexpected{PresenceError::oversizedPayload()};
  if (decoded->size() < minEnvelopeBytes) return Unexpected{PresenceError::malformedEnvelope()};
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["v"] = version;
  frame["type"] = "publish";
  frame["revision"] = revision;
  frame["hostOnline"] = hostOnline;
  frame["envelope"] = std::string(envelope);
  auto text = frame.dump();
  if (text.size() > maxFrameBytes) return Unexpected{PresenceError::oversizedPayload()};
  return text;
}

std::optional<ServerFrame> parseServerFrame(std::string_view text) {
  if (text.empty() || text.size() > maxFrameBytes) return std::nullopt;
  // Our own reader: the library's ends the text at a NUL byte and ignores what follows.
  const auto parsed = parseJsonText(text, maxFrameBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& json = *parsed;
  const auto v = json.find("v");
  const auto type = json.find("type");
  if (v == json.end() || !v->is_number_integer() || type == json.end() || !type->is_string())
    return std::nullopt;
  ServerFrame frame;
  frame.v = v->get<std::int64_t>();
  frame.type = type->get<std::string>();
  // For the optional members, null counts as absent. A revision of -1 or 7.5 is not unsigned and
  // rejects the whole frame.
  if (const auto it = json.find("revision"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    frame.revision = it->get<std::uint64_t>();
  }
  if (const auto it = json.find("hostOnline"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    frame.hostOnline = it->get<bool>();
  }
  if (const auto it = json.find("lastSeenMs"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    frame.lastSeenMs = it->get<double>();
  }
  if (const auto it = json.find("envelope"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    frame.envelope = it->get<std::string>();
  }
  return frame;
}

}  // namespace kestrune::core::PresenceWireFrame
