#pragma once

#include <optional>
#include <string>

namespace kestrune {

// Which boot of this machine we run in. The kernel's random boot id changes at
// every boot and, unlike a boot time computed from the wall clock, never moves
// when the clock is stepped.
class BootIdentity {
 public:
  static std::optional<std::string> current();
  // The id in the kernel's text form, or nothing when the text is not one.
  static std::optional<std::string> parse(const std::string& text);
};

}  // namespace kestrune
