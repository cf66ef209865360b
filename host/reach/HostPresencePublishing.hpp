#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/HostAvailabilityState.hpp"
#include "core/presence/PresenceSnapshot.hpp"
#include "core/trust/TrustedDevice.hpp"

namespace kestrune {

using core::HostAvailabilityState;
using core::PresenceSnapshot;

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
  static HostPresenceState connecting() { return {Connecting{}}; }
  static HostPresenceState connected(std::uint64_t revision, std::size_t deviceCount) {
    return {Connected{revision, deviceCount}};
  }
  static HostPresenceState reconnecting(int attempt) { return {Reconnecting{attempt}}; }
  static HostPresenceState unavailable(std::string text) { return {Unavailable{std::move(text)}}; }

  friend bool operator==(const HostPresenceState&, const HostPresenceState&) = default;
};

// Publishes the host's sealed presence record. Called on the main thread;
// every call returns at once and callbacks run on the main thread.
class HostPresencePublishing {
 public:
  virtual ~HostPresencePublishing() = default;

  std::function<void(const HostPresenceState&)> onStateChange;

  // Start or go on publishing this snapshot for these devices; `force`
  // reconnects even when the configuration is unchanged.
  virtual void update(const std::string& baseURL, const core::Bytes& hostMasterSecret,
                      const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                      const PresenceSnapshot& snapshot, bool force) = 0;
  // With a final snapshot and a live connection, publishes it once (bounded,
  // never online) before going quiet.
  virtual void stop(const std::optional<PresenceSnapshot>& finalSnapshot) = 0;
  // True while the final record of a stop (or a retiring key rotation) is
  // still on its way; it ends by itself within its own time bound.
  virtual bool isSendingFinalRecord() const { return false; }
  // Draws a new presence key sealed for `devices` only, so that a removed
  // device cannot read what follows. With `stayOffline` (or no eligible
  // device) publishes the snapshot once under the new key and goes quiet;
  // otherwise keeps it as the latest and publishes again under the new key.
  virtual void rotateKey(const std::string& baseURL, const core::Bytes& masterSecret,
                         const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                         const PresenceSnapshot& snapshot, bool stayOffline) = 0;
};

}  // namespace kestrune
