/*
 * Picks the router out of the default routes that the table parser returns, which are already
 * limited to those that are up, and renders its address as text.
 */
#include "platform/procfs/DefaultGateway.hpp"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>

#include "platform/procfs/IPv4RouteTable.hpp"

namespace kestrune {

std::optional<std::string> DefaultGateway::fromRouteTable(std::string_view routeTable) {
  const IPv4RouteTable::DefaultRoute* best = nullptr;
  const auto routes = IPv4RouteTable::defaultRoutes(routeTable);
  for (const auto& route : routes) {
    if (!(route.flags & RTF_GATEWAY) || route.gateway == 0) continue;
    // Strictly smaller, so of two routes with equal metrics the earlier one in the table stays.
    if (!best || route.metric < best->metric) best = &route;
  }
  if (!best) return std::nullopt;
  in_addr address{};
  address.s_addr = best->gateway;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> DefaultGateway::current() {
  return fromRouteTable(IPv4RouteTable::read());
}

}  // namespace kestrune
