#pragma once

// A private network namespace holding a block of addresses of one IPv6 /64,
// the addresses one attacker's home network is given (or one address in
// each of many /64s, as many subscribers' networks), on an interface of
// their own (a dummy one, or a veth pair where the kernel has no dummy
// driver), added without duplicate detection so they are usable at once.
// Loopback is up, so a listener on the IPv6 "any" address takes them and
// devices on 127.0.0.1 or ::1 alike. Removed when dropped. Needs root and ip.
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

class IPv6FloodNamespace {
 public:
  static constexpr const char* prefix = "fd00:64:64:64::";

  // What this machine lacks for it (root, ip), or nothing.
  static std::optional<std::string> missingPrerequisite();

  // `count` addresses of the /64, from prefix + 1 on; or, with `spread`,
  // one address in each of `count` /64s (fd00:64:65:<n>::1).
  IPv6FloodNamespace(const std::string& tag, std::size_t count, bool spread = false);
  ~IPv6FloodNamespace();
  IPv6FloodNamespace(const IPv6FloodNamespace&) = delete;
  IPv6FloodNamespace& operator=(const IPv6FloodNamespace&) = delete;

  bool built() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  std::string name_;
  std::vector<std::string> addresses_;
  std::string failure_;
};

}  // namespace kestrune::test
