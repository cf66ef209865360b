/*
 * Carries one presence event as a variant of four alternatives: a snapshot, the host going
 * offline, a lost connection or a revocation. A consumer looks at which alternative value holds
 * and reads the fields of that one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/presence/PresenceSnapshot.hpp"

namespace kestrune::core {

// What a device learns from its presence connection. Instants are seconds since 1970.
struct PresenceClientEvent {
  struct Snapshot {
    std::uint64_t revision = 0;
    PresenceSnapshot snapshot;
    bool hostOnline = false;
    std::optional<double> lastSeenAt;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct HostOffline {
    double lastSeenAt = 0;
    friend bool operator==(const HostOffline&, const HostOffline&) = default;
  };
  struct Disconnected {
    std::string reason;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  std::variant<Snapshot, HostOffline, Disconnected, Revoked> value;

  // The variant's comparison needs an operator== on each alternative, which is why even the empty
  // Revoked declares one.
  friend bool operator==(const PresenceClientEvent&, const PresenceClientEvent&) = default;
};

}  // namespace kestrune::core
