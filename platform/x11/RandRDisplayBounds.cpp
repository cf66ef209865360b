/*
 * Reads the display list over one kept X connection and passes on the active entries. bounds()
 * searches a fresh list from displays() for the ID and turns the integer rectangle into doubles.
 */
#include "platform/x11/RandRDisplayBounds.hpp"

#include "platform/x11/X11DisplayList.hpp"

namespace kestrune {

RandRDisplayBounds::RandRDisplayBounds(const std::string& displayName) : connection_(displayName) {}

std::vector<CaptureDisplay> RandRDisplayBounds::displays() {
  std::vector<CaptureDisplay> active;
  // A closed connection and a failed read both give an empty list, which callers cannot tell from
  // having no active display.
  if (!connection_.isOpen()) return active;
  auto listed = readX11Displays(connection_);
  if (!listed) return active;
  for (auto& display : *listed) {
    if (display.active) active.push_back(display);
  }
  return active;
}

std::optional<DisplayBounds> RandRDisplayBounds::bounds(std::uint32_t displayID) {
  for (const auto& display : displays()) {
    if (display.id == displayID) {
      return DisplayBounds{static_cast<double>(display.x), static_cast<double>(display.y),
                           static_cast<double>(display.width), static_cast<double>(display.height)};
    }
  }
  return std::nullopt;
}

}  // namespace kestrune
