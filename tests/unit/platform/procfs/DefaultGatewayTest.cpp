/*
 * Checks which router DefaultGateway picks from text laid out like the kernel's IPv4 route table.
 * Tables are built from header and route(), so the machine's own routes play no part.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/procfs/DefaultGateway.hpp"

namespace kestrune {
namespace {

const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One line of the table: a default route unless a destination and mask are given.
std::string route(const char* interface, const char* gateway, const char* flags, const char* metric,
                  const char* destination = "00000000", const char* mask = "00000000") {
  return std::string(interface) + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t" + metric +
         "\t" + mask + "\t0\t0\t0\n";
}

TEST(DefaultGatewayTest, TheRouterOfTheUpDefaultRouteWithTheLowestMetric) {
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> expected;
  };
  // Addresses are hexadecimal with their bytes reversed: 0100A8C0 read from the end is C0 A8 00
  // 01, or 192.168.0.1. In the flags, 1 means up and 2 means through a gateway, so 0003 is both,
  // 0002 is down and 0001 has no router. The subnet route and the line that does not parse carry
  // metric 0, so they would win if they were not skipped.
  const std::vector<Case> cases = {
      {"one default route", header + route("eth0", "0100A8C0", "0003", "100"), "192.168.0.1"},
      {"the lower metric wins",
       header + route("eth0", "0100A8C0", "0003", "600") + route("wlan0", "FE01A8C0", "0003", "100"),
       "192.168.1.254"},
      {"a tie keeps the first",
       header + route("eth0", "0100A8C0", "0003", "100") + route("wlan0", "FE01A8C0", "0003", "100"),
       "192.168.0.1"},
      {"a route that is down", header + route("eth0", "0100A8C0", "0002", "100"), std::nullopt},
      {"a default route without a router", header + route("wg0", "00000000", "0001", "0"), std::nullopt},
      {"a subnet route", header + route("eth0", "0100A8C0", "0003", "0", "0000A8C0", "00FFFFFF"),
       std::nullopt},
      {"a line that does not parse among good ones",
       header + route("eth0", "zz", "0003", "0") + route("eth1", "0100000A", "0003", "5"), "10.0.0.1"},
      {"only the column titles", header, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultGateway::fromRouteTable(c.table), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune
