/*
 * Derives the machine's IPv6 networks by masking each usable interface address with its netmask
 * and appending the prefix length, and gives an empty list if the interfaces cannot be read.
 */
#include "platform/ifaddrs/LocalIPv6Networks.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bitset>
#include <memory>

namespace kestrune {

namespace {

int prefixLength(const in6_addr& mask) {
  int bits = 0;
  // Counts the set bits, which for a contiguous mask is the prefix length: eight bytes of 0xff and
  // eight of 0 give 8 * 8 = 64.
  for (const auto byte : mask.s6_addr) bits += static_cast<int>(std::bitset<8>(byte).count());
  return bits;
}

}  // namespace

std::vector<std::string> LocalIPv6Networks::current() {
  std::vector<std::string> networks;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return networks;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_netmask) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_LOOPBACK(&address)) continue;
    const auto& mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr;
    // Clearing the host bits gives two addresses of one network the same text, so the duplicate
    // check below catches them; address is a copy, so the system's list stays as it was.
    for (std::size_t i = 0; i < sizeof address.s6_addr; ++i) address.s6_addr[i] &= mask.s6_addr[i];
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &address, text, sizeof text)) continue;
    auto network = std::string(text) + "/" + std::to_string(prefixLength(mask));
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) networks.push_back(network);
  }
  return networks;
}

}  // namespace kestrune
