#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/DisplayBoundsProviding.hpp"

namespace kestrune::test {

// Displays set by the test; a display is active when it is listed and not switched off.
class FakeDisplayBounds final : public DisplayBoundsProviding {
 public:
  std::map<std::uint32_t, DisplayBounds> displays;
  std::map<std::uint32_t, bool> inactive;

  bool isActive(std::uint32_t displayID) override {
    return displays.contains(displayID) && !inactive[displayID];
  }
  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override {
    const auto it = displays.find(displayID);
    if (it == displays.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace kestrune::test
