#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The kernel's IPv4 routing table as /proc/net/route prints it. The router,
// the preferred LAN address and the network path all start from its default
// routes, so the table is read and parsed in this one place.
class IPv4RouteTable {
 public:
  static constexpr std::size_t maximumBytes = 256 * 1024;

  struct DefaultRoute {
    std::string interface;
    // The number the kernel prints: the address's network-order bytes read in
    // host order, so it goes back into an in_addr's s_addr as it is.
    std::uint32_t gateway = 0;
    std::uint16_t flags = 0;  // RTF_UP is always among them
    std::uint64_t metric = 0;
  };

  // The current table's text; empty when it cannot be read.
  static std::string read();

  // The default routes that are up, in the table's order. A line that does
  // not parse is passed over.
  static std::vector<DefaultRoute> defaultRoutes(std::string_view table);
};

}  // namespace kestrune
