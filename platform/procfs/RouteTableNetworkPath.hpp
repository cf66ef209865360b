#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/NetworkPathChecking.hpp"

namespace kestrune {

// The network path from the kernel's routing tables: usable when an IPv4 or
// IPv6 default route goes through an interface that is up and running (not
// the loopback interface).
class RouteTableNetworkPath final : public NetworkPathChecking {
 public:
  bool hasUsablePath() override;

  // The same decision from the texts of /proc/net/route and
  // /proc/net/ipv6_route and the names of the interfaces that are up.
  static bool hasUsablePath(std::string_view routeTable, std::string_view ipv6RouteTable,
                            const std::set<std::string>& runningInterfaces);
};

}  // namespace kestrune
