#pragma once

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/ConnectionRoute.hpp"

namespace kestrune::core {

// One address the device may try to reach its paired host at.
struct DirectConnectionCandidate {
  ConnectionRoute route = ConnectionRoute::local;
  ConnectionEndpoint endpoint;

  friend bool operator==(const DirectConnectionCandidate&, const DirectConnectionCandidate&) = default;
};

}  // namespace kestrune::core
