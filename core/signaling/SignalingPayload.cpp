/*
 * Converts a payload to JSON text and back, and separately checks it against the limits declared
 * in the struct. Neither toJsonText nor fromJsonText calls isValid, so a payload that decoded can
 * still break those limits until its user checks it. Reading reports failure as an empty optional,
 * while writing throws JsonError.
 */
#include "core/signaling/SignalingPayload.hpp"

#include <cmath>

#include "core/json/JsonObject.hpp"
#include "core/json/SlashEscapedJson.hpp"

namespace kestrune::core {

bool SignalingPayload::isValid() const {
  // Exactly 16 candidates pass and 17 fail; an empty list passes too, since the loop below then
  // has nothing to reject.
  if (version != currentVersion || candidates.size() > maxCandidates) return false;
  for (const auto& candidate : candidates) {
    if (!candidate.isValid()) return false;
  }
  return sessionNonce.size() == sessionNonceBytes && std::isfinite(timestamp) && timestamp > 0;
}

std::string SignalingPayload::toJsonText() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the key order in
  // the text. Moving one changes the bytes written.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = version;
  json["role"] = std::string(wireName(role));
  auto list = nlohmann::ordered_json::array();
  for (const auto& candidate : candidates) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["kind"] = std::string(wireName(candidate.kind));
    entry["host"] = candidate.host;
    entry["port"] = candidate.port;
    list.push_back(std::move(entry));
  }
  json["candidates"] = std::move(list);
  json["natBehavior"] = std::string(wireName(natBehavior));
  json["sessionNonce"] = base64Encode(sessionNonce);
  // JSON has no number for NaN or infinity, so such a timestamp must stop the writing here.
  if (!std::isfinite(timestamp)) throw JsonError("non-finite number");
  json["timestamp"] = timestamp;
  return writeSlashEscapedJsonText(json);
}

std::optional<SignalingPayload> SignalingPayload::fromJsonText(std::string_view text, std::size_t maxBytes) {
  const auto json = parseJsonText(text, maxBytes);
  if (!json) return std::nullopt;
  try {
    const JsonObjectReader reader(*json);
    SignalingPayload payload;
    payload.version = reader.required<int>("version");
    payload.role = reader.required<SignalingRole>("role");
    // at() reports a missing key with the JSON library's own exception rather than JsonError,
    // which is why there is a second catch below.
    const auto& list = json->at("candidates");
    if (!list.is_array()) return std::nullopt;
    for (const auto& element : list) {
      const JsonObjectReader entry(element);
      payload.candidates.push_back(SignalingCandidate{entry.required<SignalingCandidate::Kind>("kind"),
                                                      entry.required<std::string>("host"),
                                                      entry.required<std::uint16_t>("port")});
    }
    payload.natBehavior = reader.required<NATMappingBehavior>("natBehavior");
    payload.sessionNonce = reader.required<Bytes>("sessionNonce");
    payload.timestamp = reader.required<double>("timestamp");
    return payload;
  } catch (const JsonError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrune::core
