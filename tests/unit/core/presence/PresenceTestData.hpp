/*
 * Builds fixed secrets, identities and a snapshot for the presence tests. Nothing is random, so
 * the same arguments give equal values in each test and expected results can be derived again.
 */
#pragma once

#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/PresenceSnapshot.hpp"

namespace kestrune::test {

// Byte i is seed * 29 + i * 3, cut to eight bits: seed 1 starts 29, 32, 35. Different seeds differ
// from the first byte on.
inline core::Bytes presenceSecret(std::uint8_t seed) {
  core::Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed * 29 + i * 3);
  return secret;
}

inline core::Uuid presenceHostID() {
  return *core::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

inline core::Uuid presenceDeviceID(int n) {
  // Two digits complete the last group, so n must be 0 to 99; 1 becomes "01".
  return *core::Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8" + std::string(n < 10 ? "0" : "") +
                            std::to_string(n));
}

inline core::PresenceSnapshot sampleSnapshot(double updatedAt = 1'700'000'000.5) {
  core::PresenceSnapshot snapshot;
  snapshot.hostName = "작업실 Linux";
  snapshot.state = core::HostAvailabilityState::online;
  snapshot.updatedAt = updatedAt;
  snapshot.lanEndpoints = {{"192.168.1.20", 52781}, {"10.0.0.5", 52781}};
  snapshot.externalEndpoint = core::ConnectionEndpoint{"203.0.113.9", 40000};
  snapshot.natBehavior = core::NATMappingBehavior::endpointIndependent;
  snapshot.displayCount = 2;
  snapshot.wallpaperHash = std::string(64, 'a');
  snapshot.wallpaperThumbnailBase64 = "/9j/4AAQSkZJRgABAQ==";
  return snapshot;
}

}  // namespace kestrune::test
