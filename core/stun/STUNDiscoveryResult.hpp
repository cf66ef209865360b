#pragma once

#include <optional>

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::core {

// What discovery learnt about a socket: its public endpoint (from the first
// answer) and the router's mapping behaviour (from two answers).
struct STUNDiscoveryResult {
  std::optional<ConnectionEndpoint> reflexiveEndpoint;
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;

  friend bool operator==(const STUNDiscoveryResult& a, const STUNDiscoveryResult& b) {
    if (a.natBehavior != b.natBehavior ||
        a.reflexiveEndpoint.has_value() != b.reflexiveEndpoint.has_value()) {
      return false;
    }
    return !a.reflexiveEndpoint || (a.reflexiveEndpoint->host == b.reflexiveEndpoint->host &&
                                    a.reflexiveEndpoint->port == b.reflexiveEndpoint->port);
  }
};

}  // namespace kestrune::core
