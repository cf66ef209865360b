#include "platform/ifaddrs/LocalIPv4Addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <set>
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

std::optional<std::string> LocalIPv4Addresses::defaultRouteInterface(std::string_view routeTable) {
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  std::getline(lines, line);  // The column titles.
  std::optional<std::string> best;
  std::uint64_t bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    std::uint32_t destinationValue = 0, maskValue = 0;
    std::uint16_t flagValue = 0;
    std::uint64_t metricValue = 0;
    if (!parseNumber(destination, destinationValue, 16) || !parseNumber(mask, maskValue, 16) ||
        !parseNumber(flags, flagValue, 16) || !parseNumber(metric, metricValue, 10)) {
      continue;
    }
    if (destinationValue != 0 || maskValue != 0 || !(flagValue & RTF_UP)) continue;
    if (!best || metricValue < bestMetric) {
      best = name;
      bestMetric = metricValue;
    }
  }
  return best;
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
  std::optional<std::string> preferred;
  const auto table = AtomicFile::read("/proc/net/route", maximumRouteTableBytes);
  if (const auto* contents = std::get_if<std::string>(&table)) preferred = defaultRouteInterface(*contents);
  return ordered(interfaces, preferred);
}

}  // namespace kestrune
