#pragma once

#include <functional>
#include <vector>

#include "core/stun/STUNDiscoveryResult.hpp"
#include "core/stun/STUNServer.hpp"

namespace kestrune::core {

// Learns this network's public UDP mapping and NAT behaviour on a fresh socket
// of its own, from the first two servers asked one after the other. One probe
// at a time; the socket closes when the probe ends.
class STUNProbing {
 public:
  virtual ~STUNProbing() = default;

  // Completes at most once, on the caller's main queue; never after cancel().
  virtual void probe(std::vector<STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                     std::function<void(STUNDiscoveryResult)> completion) = 0;
  // Ends the exchange under way; its socket closes.
  virtual void cancel() = 0;
};

}  // namespace kestrune::core
