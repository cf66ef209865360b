#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayBoundsProviding.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Display bounds from RandR: a display is an output (identified by its RandR
// output id) that is connected and driven by a CRTC; its bounds are the CRTC's
// rectangle on the root window. Read afresh on every call, so a layout change
// shows at once.
class RandRDisplayBounds final : public DisplayBoundsProviding {
 public:
  struct Display {
    std::uint32_t id = 0;
    std::string name;
    DisplayBounds bounds;
  };

  explicit RandRDisplayBounds(const std::string& displayName = {});

  bool isActive(std::uint32_t displayID) override { return bounds(displayID).has_value(); }
  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override;
  // Every active display in RandR's order.
  std::vector<Display> displays();

 private:
  X11Connection connection_;
  bool randr_ = false;
};

}  // namespace kestrune
