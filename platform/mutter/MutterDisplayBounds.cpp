#include "platform/mutter/MutterDisplayBounds.hpp"

#include "platform/mutter/MutterDesktop.hpp"

namespace kestrune {

std::optional<DisplayBounds> MutterDisplayBounds::bounds(std::uint32_t displayID) {
  auto monitors = desktop_->monitors();
  if (!monitors) return std::nullopt;
  for (const auto& monitor : *monitors) {
    const auto& d = monitor.display;
    if (d.id == displayID) {
      return DisplayBounds{static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
                           static_cast<double>(d.height)};
    }
  }
  return std::nullopt;
}

}  // namespace kestrune
