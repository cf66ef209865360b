/*
 * Lists this machine's IPv4 addresses with those of the default route's interface in front.
 * current() collects the entries from getifaddrs() and the route table's text,
 * defaultRouteInterface() picks an interface from that text, and ordered() filters and sorts. The
 * latter two take all their input as arguments, so they can be run on made-up data.
 */
#include "platform/ifaddrs/LocalIPv4Addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

#include "platform/procfs/IPv4RouteTable.hpp"

namespace kestrune {

std::optional<std::string> LocalIPv4Addresses::defaultRouteInterface(std::string_view routeTable) {
  const IPv4RouteTable::DefaultRoute* best = nullptr;
  const auto routes = IPv4RouteTable::defaultRoutes(routeTable);
  for (const auto& route : routes) {
    // Strictly lower, so the first of equal metrics stays: 600, 100, 100 picks the second. best
    // points into routes, hence the copy on return.
    if (!best || route.metric < best->metric) best = &route;
  }
  if (!best) return std::nullopt;
  return best->interface;
}

std::vector<std::string> LocalIPv4Addresses::ordered(const std::vector<Interface>& interfaces,
                                                     const std::optional<std::string>& preferred) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  auto take = [&](bool fromPreferred) {
    for (const auto& interface : interfaces) {
      if (!interface.up || interface.loopback || interface.address.empty()) continue;
      if ((preferred && interface.name == *preferred) != fromPreferred) continue;
      if (seen.insert(interface.address).second) result.push_back(interface.address);
    }
  };
  // An address found on both the preferred and another interface keeps its place in front, since
  // this pass enters it in seen first.
  if (preferred) take(true);
  take(false);
  return result;
}

std::vector<std::string> LocalIPv4Addresses::current() {
  std::vector<Interface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const auto* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
      interfaces.push_back(
          {entry->ifa_name, text, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
  }
  return ordered(interfaces, defaultRouteInterface(IPv4RouteTable::read()));
}

}  // namespace kestrune
