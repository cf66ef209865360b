/*
 * Reads the IPv4 route table as text and turns such text into a list of default routes. The two
 * steps are separate, so the parser works on a table from elsewhere too; empty text, as a failed
 * read gives, yields an empty list.
 */
#include "platform/procfs/IPv4RouteTable.hpp"

#include <net/route.h>

#include <charconv>
#include <sstream>
#include <variant>

#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {

template <class T>
bool parseNumber(const std::string& text, T& value, int base) {
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value, base);
  // The whole field must be a number that fits T: in base 16 "0003" gives 3, while "12x" and, for
  // a 16-bit value, "10000" are refused.
  return error == std::errc() && rest == end;
}

}  // namespace

std::string IPv4RouteTable::read() {
  const auto contents = AtomicFile::read("/proc/net/route", maximumBytes);
  if (const auto* text = std::get_if<std::string>(&contents)) return *text;
  return {};
}

std::vector<IPv4RouteTable::DefaultRoute> IPv4RouteTable::defaultRoutes(std::string_view table) {
  std::vector<DefaultRoute> routes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // The column titles.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    std::uint32_t destinationValue = 1, maskValue = 1;
    DefaultRoute route;
    if (!parseNumber(destination, destinationValue, 16) || !parseNumber(mask, maskValue, 16) ||
        !parseNumber(gateway, route.gateway, 16) || !parseNumber(flags, route.flags, 16) ||
        !parseNumber(metric, route.metric, 10)) {
      continue;
    }
    if (destinationValue != 0 || maskValue != 0 || !(route.flags & RTF_UP)) continue;
    route.interface = std::move(name);
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace kestrune
