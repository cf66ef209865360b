#include "platform/mutter/MutterDisplayBounds.hpp"

#include "platform/libyuv/FrameScaler.hpp"
#include "platform/mutter/MutterDesktop.hpp"

namespace kestrune {

MutterDisplayBounds::MutterDisplayBounds(std::shared_ptr<MutterDesktop> desktop)
    : desktop_(std::move(desktop)) {
  desktop_->watch();
}

std::optional<DisplayBounds> MutterDisplayBounds::bounds(std::uint32_t displayID) {
  if (const auto monitor = desktop_->knownMonitor(displayID)) {
    const auto& d = monitor->display;
    const DisplayBounds whole{static_cast<double>(d.x), static_cast<double>(d.y),
                              static_cast<double>(d.width), static_cast<double>(d.height)};
    const auto picture = desktop_->pictureOf(displayID);
    if (!picture || d.width <= 0 || d.height <= 0) return whole;
    // A stream keeps its picture size when the monitor turns or changes size,
    // and shows the monitor fitted into it with bars beside or above. The
    // device points into that picture, so the bounds are the picture's: the
    // monitor's area widened by the bars, at the monitor's scale.
    const auto area = FrameScaler::fit(static_cast<int>(d.width), static_cast<int>(d.height), picture->width,
                                       picture->height);
    if (area.width <= 0 || area.height <= 0) return whole;
    const double scaleX = whole.width / area.width;
    const double scaleY = whole.height / area.height;
    return DisplayBounds{whole.x - area.x * scaleX, whole.y - area.y * scaleY, picture->width * scaleX,
                         picture->height * scaleY};
  }
  return std::nullopt;
}

}  // namespace kestrune
