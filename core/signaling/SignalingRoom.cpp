/*
 * Derives a room's name and the proof for entering it, each an HMAC-SHA256 keyed with the shared
 * secret over a labelled text. urlProof takes the room name as input, so roomID has to come first.
 * Both ends must build identical input bytes, which makes label, field order, separators and
 * letter case part of the protocol.
 */
#include "core/signaling/SignalingRoom.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/signaling/SignalingLabels.hpp"

namespace kestrune::core::SignalingRoom {

namespace {

std::string lowercaseUuid(const Uuid& uuid) {
  // Folding only A to Z by hand keeps the result independent of the process locale; the HMAC input
  // would otherwise differ between ends that print identifiers in different case.
  std::string text = uuid.uuidString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// The view borrows the characters without copying, so the text must outlive its use.
ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

bool isValidRoomID(std::string_view roomID) {
  return isLowercaseSHA256Hex(roomID);
}

Expected<std::string, SignalingError> roomID(ByteView secret, const Uuid& hostID, const Uuid& deviceID) {
  if (secret.size() != secretBytes) return Unexpected{SignalingError::invalidSecret()};
  std::string input(signalRoomLabel);
  input += lowercaseUuid(hostID);
  input += '/';
  input += lowercaseUuid(deviceID);
  const auto code = Crypto::hmacSHA256(secret, bytesOf(input));
  return hmacHexString(code);
}

Expected<URLProof, SignalingError> urlProof(ByteView secret, std::string_view roomID, SignalingRole role,
                                            double now) {
  if (secret.size() != secretBytes) return Unexpected{SignalingError::invalidSecret()};
  if (!isValidRoomID(roomID)) return Unexpected{SignalingError::invalidRoomID()};
  // 2^63 seconds is far beyond any clock; larger values cannot be a bucket.
  if (!std::isfinite(now) || now < 0 || now >= 9.2e18) return Unexpected{SignalingError::malformedEnvelope()};
  // The range check above keeps this cast within int64. For example, now = 1000.7 floors to 1000
  // and gives bucket 3, as does every time from 900 up to but not including 1200.
  const std::int64_t bucket = static_cast<std::int64_t>(std::floor(now)) / timeBucketSeconds;
  std::string input(signalAuthLabel);
  input += roomID;
  input += '/';
  input += wireName(role);
  input += '/';
  input += std::to_string(bucket);
  return URLProof{bucket, hmacHexString(Crypto::hmacSHA256(secret, bytesOf(input)))};
}

}  // namespace kestrune::core::SignalingRoom
