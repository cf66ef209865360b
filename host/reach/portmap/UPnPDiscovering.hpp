#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/reach/portmap/UPnPURL.hpp"

namespace kestrune {

// Finds the description URLs of the local network's Internet gateway devices.
class UPnPDiscovering {
 public:
  using Completion = std::function<void(std::vector<UPnPURL>)>;

  virtual ~UPnPDiscovering() = default;

  // Searches from the LAN address (the interface the search leaves by) for at
  // most the time-out, clamped to 0.25...3 s. Never fails: nothing found is an
  // empty list. The completion runs exactly once, on the main queue.
  virtual void discoverLocations(const std::string& localAddress, double timeoutSeconds,
                                 Completion completion) = 0;
};

}  // namespace kestrune
