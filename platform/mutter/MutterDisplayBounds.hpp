#pragma once

#include <memory>

#include "platform/DisplayBoundsProviding.hpp"

namespace kestrune {

class MutterDesktop;

// Where the monitors of a GNOME Wayland desktop sit, from its display
// configuration as last reported: asked for every input event, it never waits
// for the compositor (the desktop keeps the monitors current as they change).
class MutterDisplayBounds final : public DisplayBoundsProviding {
 public:
  explicit MutterDisplayBounds(std::shared_ptr<MutterDesktop> desktop);
  bool isActive(std::uint32_t displayID) override { return bounds(displayID).has_value(); }
  std::optional<DisplayBounds> bounds(std::uint32_t displayID) override;

 private:
  std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace kestrune
