#pragma once

#include <optional>
#include <string>

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/reachability/ExternalReadinessVerdict.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::core {

// Whether this network can reach a host from outside over the direct UDP path,
// with texts ready for display.
struct ExternalReadinessReport {
  ExternalReadinessVerdict verdict = ExternalReadinessVerdict::offline;
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;
  std::optional<ConnectionEndpoint> publicEndpoint;
  // Present only when the verdict rests on a successful health check.
  std::optional<long long> signalingRTTMillis;
  std::string headline;
  std::string detail;

  bool isP2PReady() const { return verdict == ExternalReadinessVerdict::p2pReady; }

  friend bool operator==(const ExternalReadinessReport&, const ExternalReadinessReport&) = default;
};

}  // namespace kestrune::core
