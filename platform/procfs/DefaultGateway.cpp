#include "platform/procfs/DefaultGateway.hpp"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <variant>

#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {

template <class T>
bool parseNumber(const std::string& text, T& value, int base) {
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value, base);
  return error == std::errc() && rest == end;
}

}  // namespace

std::optional<std::string> DefaultGateway::fromRouteTable(std::string_view routeTable) {
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  std::getline(lines, line);  // The column titles.
  std::optional<std::string> best;
  std::uint64_t bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    std::uint32_t destinationValue = 0, maskValue = 0, gatewayValue = 0;
    std::uint16_t flagValue = 0;
    std::uint64_t metricValue = 0;
    if (!parseNumber(destination, destinationValue, 16) || !parseNumber(mask, maskValue, 16) ||
        !parseNumber(gateway, gatewayValue, 16) || !parseNumber(flags, flagValue, 16) ||
        !parseNumber(metric, metricValue, 10)) {
      continue;
    }
    if (destinationValue != 0 || maskValue != 0 || !(flagValue & RTF_UP) || !(flagValue & RTF_GATEWAY) ||
        gatewayValue == 0) {
      continue;
    }
    if (best && metricValue >= bestMetric) continue;
    // The kernel prints the address as the host-order number of its
    // network-order bytes, so the same number goes back into s_addr.
    in_addr address{};
    address.s_addr = gatewayValue;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) continue;
    best = std::string(text);
    bestMetric = metricValue;
  }
  return best;
}

std::optional<std::string> DefaultGateway::current() {
  const auto table = AtomicFile::read("/proc/net/route", maximumRouteTableBytes);
  if (const auto* contents = std::get_if<std::string>(&table)) return fromRouteTable(*contents);
  return std::nullopt;
}

}  // namespace kestrune
