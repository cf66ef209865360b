#pragma once

#include <string>
#include <vector>

namespace kestrune {

// The IPv6 networks this computer is on: the prefix of every address of an
// up, non-loopback interface ("2001:db8:1:2::/64"), link-local ones left out
// (every link has fe80::/64), without duplicates.
class LocalIPv6Networks {
 public:
  static std::vector<std::string> current();
};

}  // namespace kestrune
