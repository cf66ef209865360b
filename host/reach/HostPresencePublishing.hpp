#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/trust/TrustedDevice.hpp"

namespace kestrune {

enum class HostAvailabilityState { online, likelySleeping, offline };

struct HostPresenceState {
  struct Connected {
    std::uint64_t revision = 0;
    std::size_t deviceCount = 0;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Reconnecting {
    int attempt = 0;
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  std::variant<Disabled, Connected, Reconnecting, Unavailable, Connecting> value;

  static HostPresenceState disabled() { return {Disabled{}}; }

  friend bool operator==(const HostPresenceState&, const HostPresenceState&) = default;
};

// What the host tells its registered devices about itself through presence.
struct PresenceSnapshot {
  std::string hostName;
  HostAvailabilityState state = HostAvailabilityState::online;
  std::vector<std::string> lanEndpoints;
  std::optional<core::ConnectionEndpoint> externalEndpoint;
  std::string natBehavior;
  std::size_t displayCount = 0;
  std::optional<std::string> wallpaperHash;
  std::optional<std::string> wallpaperThumbnailBase64;

  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

// Publishes the host's sealed presence record. Callbacks run on the main thread.
class HostPresencePublishing {
 public:
  virtual ~HostPresencePublishing() = default;

  std::function<void(const HostPresenceState&)> onStateChange;

  virtual void update(const PresenceSnapshot& snapshot, const std::string& baseURL,
                      const core::Bytes& masterSecret, const core::Uuid& hostID,
                      const std::vector<core::TrustedDevice>& devices) = 0;
  // With a final snapshot, publishes it once (bounded) before going quiet.
  virtual void stop(const std::optional<PresenceSnapshot>& finalSnapshot) = 0;
  // Draws a new presence key sealed for `devices` only, so that a removed
  // device cannot read what follows. With `stayOffline` (or no eligible
  // device) publishes the snapshot once under the new key and goes quiet;
  // otherwise keeps it as the latest and publishes again under the new key.
  virtual void rotateKey(const std::string& baseURL, const core::Bytes& masterSecret,
                         const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                         const PresenceSnapshot& snapshot, bool stayOffline) = 0;
};

}  // namespace kestrune
