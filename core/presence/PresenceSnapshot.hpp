#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/presence/HostAvailabilityState.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::core {

// The presence record: what a registered device may know about the host while
// it is not connected to it. Travels only sealed (PresenceEnvelope).
struct PresenceSnapshot {
  static constexpr int currentVersion = 2;
  static constexpr std::size_t maxHostNameBytes = 128;
  static constexpr std::size_t maxLanEndpoints = 16;
  static constexpr std::int64_t maxDisplayCount = 16;
  static constexpr std::size_t maxWallpaperHashBytes = 128;
  static constexpr std::size_t maxThumbnailBytes = 12'288;
  static constexpr std::size_t maxThumbnailBase64Length = 16'384;

  std::int64_t version = currentVersion;
  std::string hostName;
  HostAvailabilityState state = HostAvailabilityState::online;
  double updatedAt = 0;  // seconds since 1970
  std::vector<ConnectionEndpoint> lanEndpoints;
  std::optional<ConnectionEndpoint> externalEndpoint;
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;
  std::int64_t displayCount = 0;
  std::optional<std::string> wallpaperHash;
  std::optional<std::string> wallpaperThumbnailBase64;

  bool isValid() const;

  nlohmann::ordered_json toJson() const;
  // Every non-optional key required with its type; unknown keys ignored. Throws otherwise.
  static PresenceSnapshot fromJson(const nlohmann::json& json);

  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

}  // namespace kestrune::core
