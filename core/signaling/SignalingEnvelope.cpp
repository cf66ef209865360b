/*
 * Seals a signaling payload into bytes and opens it again, keeping no state between calls. Both
 * directions derive the key from the secret and room ID and authenticate the room ID as associated
 * data, so an envelope opens only with the same secret and room. Sizes and arguments are checked
 * before any decryption, and the JSON is parsed only after the tag has been verified.
 */
#include "core/signaling/SignalingEnvelope.hpp"

#include <cmath>
#include <string>

#include "core/json/JsonObject.hpp"
#include "core/signaling/SignalingLabels.hpp"
#include "core/signaling/SignalingRoom.hpp"

namespace kestrune::core::SignalingEnvelope {

namespace {

// Makes a view, not a copy; the text must outlive it.
ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

Crypto::SymmetricKey deriveKey(ByteView secret, std::string_view roomID) {
  return Crypto::hkdfSHA256Key(secret, bytesOf(roomID), bytesOf(signalEnvelopeLabel));
}

Bytes associatedData(std::string_view roomID) {
  Bytes out = withReservedCapacity(signalEnvelopeAADLabel.size() + roomID.size());
  appendRawBytes(out, bytesOf(signalEnvelopeAADLabel));
  appendRawBytes(out, bytesOf(roomID));
  return out;
}

Expected<Bytes, SignalingError> seal(const SignalingPayload& payload, ByteView secret,
                                     std::string_view roomID) {
  if (secret.size() != SignalingRoom::secretBytes) return Unexpected{SignalingError::invalidSecret()};
  if (!SignalingRoom::isValidRoomID(roomID)) return Unexpected{SignalingError::invalidRoomID()};
  if (!payload.isValid()) return Unexpected{SignalingError::malformedEnvelope()};
  std::string json;
  try {
    json = payload.toJsonText();
  } catch (const JsonError&) {
    // Only a host that is not UTF-8 gets here, and valid payloads have none.
    return Unexpected{SignalingError::malformedEnvelope()};
  }
  // Matches the limit open() puts on the JSON: text of exactly maxPayloadJsonBytes passes here,
  // and one byte more is refused before sealing.
  if (json.size() + Crypto::chaChaOverheadBytes > maxEnvelopeBytes) {
    return Unexpected{SignalingError::oversizedPayload()};
  }
  auto sealed = Crypto::chaChaPolySeal(deriveKey(secret, roomID), bytesOf(json), associatedData(roomID));
  if (!sealed) {
    // The generator failed: there is no nonce to seal with, and sending
    // nothing is the only safe answer. The caller sees the call fail.
    return Unexpected{SignalingError::malformedEnvelope()};
  }
  if (sealed->size() > maxEnvelopeBytes) return Unexpected{SignalingError::oversizedPayload()};
  return std::move(*sealed);
}

Expected<SignalingPayload, SignalingError> open(ByteView envelope, ByteView secret, std::string_view roomID,
                                                double now, double maxAge) {
  if (secret.size() != SignalingRoom::secretBytes) return Unexpected{SignalingError::invalidSecret()};
  if (!SignalingRoom::isValidRoomID(roomID)) return Unexpected{SignalingError::invalidRoomID()};
  // With a NaN, the age comparison below would be false and let a payload of any age through, so
  // non-finite values are refused first.
  if (!std::isfinite(now) || !std::isfinite(maxAge) || !(maxAge > 0)) {
    return Unexpected{SignalingError::malformedEnvelope()};
  }
  if (envelope.empty()) return Unexpected{SignalingError::malformedEnvelope()};
  if (envelope.size() > maxEnvelopeBytes) return Unexpected{SignalingError::oversizedPayload()};
  if (envelope.size() < minEnvelopeBytes) return Unexpected{SignalingError::malformedEnvelope()};
  const auto plain = Crypto::chaChaPolyOpen(deriveKey(secret, roomID), envelope, associatedData(roomID));
  // A wrong secret, another room and altered bytes all end here and cannot be told apart.
  if (!plain) return Unexpected{SignalingError::authenticationFailed()};
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto payload = SignalingPayload::fromJsonText(text, maxPayloadJsonBytes);
  if (!payload || !payload->isValid()) return Unexpected{SignalingError::malformedEnvelope()};
  // The limit itself is accepted: with now 1000 and maxAge 90, stamps 910 and 1090 pass, while 909
  // and 1091 are expired.
  if (std::fabs(now - payload->timestamp) > maxAge) return Unexpected{SignalingError::expiredPayload()};
  return std::move(*payload);
}

}  // namespace kestrune::core::SignalingEnvelope
