/*
 * Wraps a sealed envelope in the JSON text frame and unwraps it again, without looking inside the
 * envelope. Both directions limit the envelope and the whole frame separately, because base64 and
 * escaping make the text longer than the bytes it carries.
 */
#include "core/signaling/SignalingWireFrame.hpp"

#include "core/base/Base64.hpp"
#include "core/json/JsonObject.hpp"
#include "core/json/SlashEscapedJson.hpp"
#include "core/signaling/SignalingEnvelope.hpp"

namespace kestrune::core::SignalingWireFrame {

Expected<std::string, SignalingError> encode(ByteView envelope) {
  if (envelope.size() > SignalingEnvelope::maxEnvelopeBytes)
    return Unexpected{SignalingError::oversizedPayload()};
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["v"] = version;
  frame["envelope"] = base64Encode(envelope);
  std::string text = writeSlashEscapedJsonText(frame);
  // The final length is known only after writing, since each "/" in the base64 takes two
  // characters. The fixed parts of the frame take 21 of the 2048 bytes.
  if (text.size() > maxFrameBytes) return Unexpected{SignalingError::oversizedPayload()};
  return text;
}

Expected<Bytes, SignalingError> decode(std::string_view text) {
  // Empty text gets the same error as text that is too long; failures found after this point are
  // reported as malformed.
  if (text.empty() || text.size() > maxFrameBytes) return Unexpected{SignalingError::oversizedPayload()};
  const auto json = parseJsonText(text, maxFrameBytes);
  if (!json) return Unexpected{SignalingError::malformedEnvelope()};
  try {
    const JsonObjectReader reader(*json);
    if (reader.required<int>("v") != version) return Unexpected{SignalingError::malformedEnvelope()};
    auto envelope = base64Decode(reader.required<std::string>("envelope"));
    if (!envelope || envelope->size() > SignalingEnvelope::maxEnvelopeBytes) {
      return Unexpected{SignalingError::malformedEnvelope()};
    }
    return std::move(*envelope);
  } catch (const JsonError&) {
    return Unexpected{SignalingError::malformedEnvelope()};
  }
}

}  // namespace kestrune::core::SignalingWireFrame
