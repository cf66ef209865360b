/*
 * Decides whether there is a way out by matching default routes against the interfaces that are
 * running. The overload without arguments gathers both tables and the interface names anew on each
 * call and hands them to the static one, which reads nothing itself. IPv6 lines are parsed only
 * when no IPv4 route fits. A table or interface list that cannot be read counts as empty, so a
 * failed read can only turn the answer towards false.
 */
#include "platform/procfs/RouteTableNetworkPath.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <sstream>
#include <variant>

#include "platform/AtomicFile.hpp"
#include "platform/procfs/IPv4RouteTable.hpp"

namespace kestrune {

namespace {

template <class T>
bool parseHex(const std::string& text, T& value) {
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value, 16);
  return error == std::errc() && rest == end;
}

bool isUsable(const std::string& name, const std::set<std::string>& running) {
  return name != "lo" && running.count(name) > 0;
}

bool hasIPv4Default(std::string_view table, const std::set<std::string>& running) {
  for (const auto& route : IPv4RouteTable::defaultRoutes(table)) {
    if (isUsable(route.interface, running)) return true;
  }
  return false;
}

bool hasIPv6Default(std::string_view table, const std::set<std::string>& running) {
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // Here the interface name is the last of ten columns, not the first as in the IPv4 table, and
    // there is no title line to skip.
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refCount, use, flags, name;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refCount >> use >>
          flags >> name))
      continue;
    // The IPv6 table prints flags as eight hex digits, so sixteen bits would not hold them.
    std::uint32_t flagValue = 0;
    if (!parseHex(flags, flagValue)) continue;
    // A rejecting default route (RTF_REJECT) leads nowhere.
    if (destination == std::string(32, '0') && prefix == "00" && (flagValue & RTF_UP) &&
        !(flagValue & RTF_REJECT) && isUsable(name, running))
      return true;
  }
  return false;
}

std::set<std::string> runningInterfaces() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // IFF_UP only says that the interface is switched on; IFF_RUNNING adds that its link works. An
    // interface is listed once for each of its addresses, and the set folds the repeats.
    if (entry->ifa_name && (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING) &&
        !(entry->ifa_flags & IFF_LOOPBACK))
      names.insert(entry->ifa_name);
  }
  return names;
}

std::string readIPv6Table() {
  const auto contents = AtomicFile::read("/proc/net/ipv6_route", IPv4RouteTable::maximumBytes);
  if (const auto* text = std::get_if<std::string>(&contents)) return *text;
  return {};
}

}  // namespace

bool RouteTableNetworkPath::hasUsablePath(std::string_view routeTable, std::string_view ipv6RouteTable,
                                          const std::set<std::string>& running) {
  return hasIPv4Default(routeTable, running) || hasIPv6Default(ipv6RouteTable, running);
}

bool RouteTableNetworkPath::hasUsablePath() {
  return hasUsablePath(IPv4RouteTable::read(), readIPv6Table(), runningInterfaces());
}

}  // namespace kestrune
