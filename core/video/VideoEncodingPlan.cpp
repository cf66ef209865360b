/*
 * Works out the encoded size and bitrate for a source shown in a box. plan refuses preferences
 * that are invalid or leave a number unspecified and hands the rest to sized. That checks the
 * ranges, fits the source under the long-side cap, shrinks the result if it exceeds the per-frame
 * pixel budget, checks it once more and asks bitrateFor for the rate.
 */
#include "core/video/VideoEncodingPlan.hpp"

#include <algorithm>
#include <cmath>

#include "core/video/ViewportGeometry.hpp"

namespace kestrune::core {

namespace {
constexpr std::int64_t responsiveLongSide = 1920;
constexpr std::int64_t longSide = 4096;
constexpr std::int64_t minimumBitrate = 1'000'000;

bool isPlannedDimension(std::int64_t dimension) {
  return dimension == 1920 || dimension == 2560 || dimension == 3840 || dimension == 4096;
}

bool isViewportSide(std::int64_t side) {
  return side >= 2 && side <= 8192;
}
bool isSourceSide(std::int64_t side) {
  return side >= 1 && side <= 32'768;
}
}  // namespace

std::int64_t VideoEncodingPlan::bitrateFor(VideoQualityProfile profile, std::int64_t width,
                                           std::int64_t height, std::int64_t framesPerSecond) {
  // For sizes that come from sized, this is at most 4096 × 4096 × 120, about 2 billion, far within
  // 64 bits.
  const std::int64_t pixelRate = width * height * framesPerSecond;
  switch (profile) {
    case VideoQualityProfile::automatic:
      // A tenth of a bit per pixel: 1920×1080 at 30 fps gives 6,220,800, while at 60 fps
      // 12,441,600 is cut to 12,000,000.
      return std::clamp<std::int64_t>(pixelRate * 2 / 20, minimumBitrate, 12'000'000);
    case VideoQualityProfile::responsive:
      return std::clamp<std::int64_t>(pixelRate / 20, minimumBitrate, 6'000'000);
    case VideoQualityProfile::sharp:
      return std::clamp<std::int64_t>(pixelRate * 4 / 20, minimumBitrate, 24'000'000);
  }
  return minimumBitrate;
}

std::optional<VideoEncodingPlan> VideoEncodingPlan::sized(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                                          std::int64_t boxWidth, std::int64_t boxHeight,
                                                          VideoQualityProfile profile,
                                                          std::int64_t maximumDimension,
                                                          std::int64_t framesPerSecond) {
  if (framesPerSecond < 1 || framesPerSecond > 120 || !isPlannedDimension(maximumDimension) ||
      !isViewportSide(boxWidth) || !isViewportSide(boxHeight) || !isSourceSide(sourceWidth) ||
      !isSourceSide(sourceHeight))
    return std::nullopt;
  // The smaller cap wins: the responsive profile with a maximum of 3840 still gets 1920.
  const std::int64_t cap =
      std::min(profile == VideoQualityProfile::responsive ? responsiveLongSide : longSide, maximumDimension);
  PixelSize size = ViewportGeometry::aspectFitEvenSize(sourceWidth, sourceHeight, boxWidth, boxHeight, cap);
  // Both sides shrink by the same factor, hence the square root. A 4096×4096 fit has 16,777,216
  // pixels, so the scale is about 0.726 and the new box 2974×2974, or 8,844,676 pixels. Truncating
  // the sides keeps the box within the budget.
  if (size.width * size.height > maximumPixelsPerFrame) {
    const double scale =
        std::sqrt(static_cast<double>(maximumPixelsPerFrame) / static_cast<double>(size.width * size.height));
    const auto scaledWidth = static_cast<std::int64_t>(static_cast<double>(size.width) * scale);
    const auto scaledHeight = static_cast<std::int64_t>(static_cast<double>(size.height) * scale);
    // The scaled sides may be odd, so they only serve as a smaller box for a fresh fit of the
    // source.
    size = ViewportGeometry::aspectFitEvenSize(sourceWidth, sourceHeight, scaledWidth, scaledHeight, cap);
  }
  const auto [width, height] = size;
  // The result may not enlarge the source. A source side of 1 passes the range check but ends
  // here, since no side is both at least 2 and at most 1.
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > sourceWidth ||
      width > boxWidth || height > sourceHeight || height > boxHeight || std::max(width, height) > cap)
    return std::nullopt;
  return VideoEncodingPlan{width, height, framesPerSecond,
                           bitrateFor(profile, width, height, framesPerSecond)};
}

std::optional<VideoEncodingPlan> VideoEncodingPlan::plan(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                                         PixelSize viewport,
                                                         const VideoPreferences& preferences) {
  // isValid accepts 0 as "not specified", so both numbers need this extra test.
  if (!preferences.isValid() || preferences.maximumDimension <= 0 || preferences.targetFPS <= 0)
    return std::nullopt;
  return sized(sourceWidth, sourceHeight, viewport.width, viewport.height, preferences.profile,
               preferences.maximumDimension, preferences.targetFPS);
}

}  // namespace kestrune::core
