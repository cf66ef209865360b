#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// This computer's LAN IPv4 addresses, the one a device on the same network
// most likely reaches first: the default route's interface leads.
class LocalIPv4Addresses {
 public:
  struct Interface {
    std::string name;
    std::string address;
    bool up = false;
    bool loopback = false;
  };

  // Reads /proc/net/route and the interfaces' addresses.
  static std::vector<std::string> current();

  // The interface of the default route with the lowest metric in a
  // /proc/net/route table; none when there is no usable default route.
  static std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

  // Up, non-loopback addresses without duplicates, those of `preferred` first,
  // the others in the order given.
  static std::vector<std::string> ordered(const std::vector<Interface>& interfaces,
                                          const std::optional<std::string>& preferred);
};

}  // namespace kestrune
