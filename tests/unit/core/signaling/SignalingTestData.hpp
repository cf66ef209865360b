/*
 * Supplies the fixed secret, IDs and payload that the signaling tests share, so that values
 * derived in one place can be derived again in another.
 */
#pragma once

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/SignalingPayload.hpp"

namespace kestrune::test {

inline core::Bytes sampleSecret(std::uint8_t seed = 1) {
  core::Bytes secret(32);
  // Seed 1 gives bytes 31 to 62 and seed 2 gives 62 to 93; from seed 8 on the values wrap at 256.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return secret;
}

inline core::Uuid sampleHostID() {
  return *core::Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
}

inline core::Uuid sampleDeviceID() {
  return *core::Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
}

// The version keeps its default, and the result is valid for sealing.
inline core::SignalingPayload samplePayload(core::SignalingRole role, double timestamp) {
  core::SignalingPayload payload;
  payload.role = role;
  payload.candidates = {{core::SignalingCandidate::Kind::stun, "203.1.113.7", 40000},
                        {core::SignalingCandidate::Kind::lan, "192.168.1.20", 52000}};
  payload.natBehavior = core::NATMappingBehavior::endpointIndependent;
  // 0xFF bytes put "/" into the base64 text, which the writer escapes.
  payload.sessionNonce = core::Bytes{0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  payload.timestamp = timestamp;
  return payload;
}

}  // namespace kestrune::test
