/*
 * Checks when RouteTableNetworkPath reports a usable path, given IPv4 and IPv6 route text and the
 * set of running interfaces. A default route in either table is enough if its interface is
 * running.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/procfs/RouteTableNetworkPath.hpp"

namespace kestrune {
namespace {

const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string ipv4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
const std::string ipv4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
const std::string ipv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 "
    "00000400 00000003 00000000 00000003     eth0\n";
// Destination and prefix are those of a default, but the flags hold the reject bit 0x200 and lack
// the up bit 1.
const std::string ipv6Reject =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n";
// The prefix length is hexadecimal, so 40 means 64 bits.
const std::string ipv6Subnet =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 "
    "00000100 00000002 00000000 00000001     eth0\n";

TEST(RouteTableNetworkPathTest, UsableOnlyWithADefaultRouteThroughARunningInterface) {
  struct Case {
    const char* name;
    std::string route;
    std::string ipv6;
    std::set<std::string> running;
    bool expected;
  };
  // The rejecting case lists lo as running, so the route's flags must rule it out, not its
  // interface. Malformed text counts as no route.
  const std::vector<Case> cases = {
      {"IPv4 default on a running interface", header + ipv4Subnet + ipv4Default, "", {"eth0"}, true},
      {"IPv4 default on an interface that is down", header + ipv4Default, "", {"wlan0"}, false},
      {"subnet route only", header + ipv4Subnet, ipv6Subnet, {"eth0"}, false},
      {"IPv6 default only", header, ipv6Subnet + ipv6Default, {"eth0"}, true},
      {"IPv6 rejecting default", header, ipv6Reject, {"lo", "eth0"}, false},
      {"no interfaces up", header + ipv4Default, ipv6Default, {}, false},
      {"empty tables", "", "", {"eth0"}, false},
      {"garbage", "x\ny z\n", "q", {"eth0"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RouteTableNetworkPath::hasUsablePath(c.route, c.ipv6, c.running), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune
