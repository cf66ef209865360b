#pragma once

#include <string>

#include "host/reach/portmap/UPnPURL.hpp"

namespace kestrune {

// The router service chosen for port mapping: one of the three WAN connection
// service types, and its control URL on the description's host.
struct UPnPWANService {
  std::string serviceType;
  UPnPURL controlURL;

  friend bool operator==(const UPnPWANService&, const UPnPWANService&) = default;
};

}  // namespace kestrune
