#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The IPv4 router of the default route, the one address NAT-PMP and PCP talk to.
class DefaultGateway {
 public:
  // Reads /proc/net/route; none when there is no default route through a gateway.
  static std::optional<std::string> current();

  // The gateway of the usable default route with the lowest metric in a
  // /proc/net/route table, as a dotted quad.
  static std::optional<std::string> fromRouteTable(std::string_view routeTable);
};

}  // namespace kestrune
