#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureDisplay.hpp"
#include "platform/DisplayBoundsProviding.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Display bounds for input, from the same display list capture uses
// (readX11Displays): a display's bounds are its CRTC's rectangle on the root
// window, so a pointer lands where the captured picture shows it. Read afresh
// on every call, so a layout change shows at once.
class RandRDisplayBounds final : public DisplayBoundsProviding {
 public:
  explicit RandRDisplayBounds(const std::string& displayName = {});

  bool isActive(std::uint32_t displayID) override { return bounds(displayID).has_value(); }
  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override;
  // Every active display in RandR's order.
  std::vector<CaptureDisplay> displays();

 private:
  X11Connection connection_;
};

}  // namespace kestrune
