/*
 * Chooses the picture size and frame rate for a stream from the source, the viewport, both ends'
 * conditions and the user's preferences. It validates the inputs, takes the lowest frame-rate
 * bound, shrinks the viewport box by the back-off level, sizes the picture, and sizes it again if
 * it exceeds the pixel budget. Reasons are gathered along the way, and those about size are judged
 * last, on the final picture.
 */
#include "core/video/AdaptiveVideoPlan.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::core {

namespace {
// A display reporting 59.94 Hz still feeds a 60-fps stream.
constexpr double sourceRefreshTolerance = 0.25;
// 60 plus the tolerance, so a source of unknown rate still reaches the 60 step.
constexpr double unknownSourceRate = 60.25;
constexpr std::int64_t unknownDeviceRate = 60;
constexpr std::int64_t unspecifiedTargetRate = 120;
constexpr std::int64_t unspecifiedDimension = 4096;

// Also keeps the level tests in the plan sound, where anything above 1 is handled as 2.
bool isLevel(std::int64_t level) {
  return level >= 0 && level <= 2;
}
bool isEncoderLimit(std::int64_t limit) {
  return limit == 30 || limit == 60 || limit == 120;
}

// Scaled sides below 3 become 2, the smallest even picture.
std::int64_t scaledSide(std::int64_t side, double scale) {
  // The cast drops the fraction, so the result never exceeds the exact scaled side.
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(side) * scale);
  return scaled < 3 ? 2 : scaled;
}

// Rounds down to a standard rate: 90 gives 60, and 59.94 with its tolerance, 60.19, also gives 60.
// Below 30 the whole part is kept, so 24.25 gives 24. The floor of 1 keeps the later division by
// the frame rate valid.
std::int64_t ladderRate(double bound) {
  if (bound >= 120) return 120;
  if (bound >= 60) return 60;
  if (bound >= 30) return 30;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(bound));
}
}  // namespace

std::optional<AdaptiveVideoPlan> AdaptiveVideoPlan::plan(
    std::int64_t sourceWidth, std::int64_t sourceHeight, PixelSize viewport,
    const std::optional<ClientVideoLimits>& clientLimits, std::optional<double> sourceRefreshRate,
    const ClientVideoLimits& hostLimits, std::int64_t networkLevel, std::int64_t safetyLevel,
    std::int64_t encoderFrameRateLimit, const VideoPreferences& preferences) {
  const auto isViewportSide = [](std::int64_t side) { return side >= 2 && side <= 8192; };
  const auto isSourceSide = [](std::int64_t side) { return side >= 1 && side <= 32'768; };
  if (!preferences.isValid() || (clientLimits && !clientLimits->isValid()) || !hostLimits.isValid() ||
      !isLevel(networkLevel) || !isLevel(safetyLevel) || !isEncoderLimit(encoderFrameRateLimit) ||
      !isViewportSide(viewport.width) || !isViewportSide(viewport.height) || !isSourceSide(sourceWidth) ||
      !isSourceSide(sourceHeight))
    return std::nullopt;
  // NaN would pass both range comparisons, since any comparison with it is false, so finiteness is
  // tested first.
  if (sourceRefreshRate &&
      (!std::isfinite(*sourceRefreshRate) || *sourceRefreshRate <= 0 || *sourceRefreshRate > 1000))
    return std::nullopt;

  std::vector<VideoLimitReason> reasons;
  // 0 stands for no preference and becomes 120, the top of the ladder. The reasons below are
  // measured against this value, so a 60 Hz device is reported even when no rate was requested.
  const std::int64_t target = preferences.targetFPS == 0 ? unspecifiedTargetRate : preferences.targetFPS;

  std::int64_t deviceRate = unknownDeviceRate;
  if (!clientLimits || !clientLimits->maximumFramesPerSecond) {
    reasons.push_back(VideoLimitReason::unknownDevice);
  } else {
    deviceRate = *clientLimits->maximumFramesPerSecond;
    if (deviceRate < target) reasons.push_back(VideoLimitReason::deviceRefresh);
  }

  double sourceBound = unknownSourceRate;
  if (!sourceRefreshRate) {
    reasons.push_back(VideoLimitReason::unknownSource);
  } else {
    sourceBound = *sourceRefreshRate + sourceRefreshTolerance;
    // The tolerance applies here too: a 60 fps target on a 59.94 Hz source stays under 60.19 and
    // gives no reason.
    if (static_cast<double>(target) > sourceBound) reasons.push_back(VideoLimitReason::sourceRefresh);
  }

  const double joint = std::min({static_cast<double>(encoderFrameRateLimit), sourceBound,
                                 static_cast<double>(deviceRate), static_cast<double>(target)});
  std::int64_t frameRate = ladderRate(joint);

  // The worst condition wins; levels are not added up. Client limits that are absent count as 0.
  std::int64_t level =
      std::max({safetyLevel, clientLimits ? clientLimits->conditionLevel() : 0, hostLimits.conditionLevel()});
  // Network congestion lowers the stream only under the automatic profile. With another profile
  // the network level changes neither the plan nor the reasons.
  if (preferences.profile == VideoQualityProfile::automatic) {
    level = std::max(level, networkLevel);
    if (networkLevel > 0) reasons.push_back(VideoLimitReason::congestion);
  }

  // An unknown thermal state counts as 0, so it never reports heat.
  const bool hot = (clientLimits && clientLimits->thermalState.value_or(0) >= 2) ||
                   hostLimits.thermalState.value_or(0) >= 2;
  const bool lowPower = (clientLimits && clientLimits->lowPowerMode) || hostLimits.lowPowerMode;
  if (hot) reasons.push_back(VideoLimitReason::thermal);
  if (lowPower) reasons.push_back(VideoLimitReason::lowPower);
  // Reported only when neither heat nor low power already explains the back-off; the safety level
  // itself has counted above in either case.
  if (safetyLevel > 0 && !hot && !lowPower) reasons.push_back(VideoLimitReason::safetyRecovery);
  if (encoderFrameRateLimit < target) reasons.push_back(VideoLimitReason::encoderFallback);

  std::int64_t boxWidth = viewport.width;
  std::int64_t boxHeight = viewport.height;
  if (level > 0) {
    // A cap, not a setting: a stream already at 24 fps stays at 24.
    frameRate = std::min<std::int64_t>(frameRate, level == 1 ? 60 : 30);
    const double longSide = level == 1 ? 1920.0 : 1280.0;
    // Both sides share one scale, which keeps the viewport's shape, and the cap of 1.0 prevents
    // enlarging. A 2560x1600 viewport becomes 1920x1200 at level 1 (scale 0.75) and 1280x800 at
    // level 2 (scale 0.5).
    const double scale =
        std::min(1.0, longSide / static_cast<double>(std::max(viewport.width, viewport.height)));
    boxWidth = scaledSide(viewport.width, scale);
    boxHeight = scaledSide(viewport.height, scale);
  }

  const std::int64_t dimension =
      preferences.maximumDimension == 0 ? unspecifiedDimension : preferences.maximumDimension;
  auto encoding = VideoEncodingPlan::sized(sourceWidth, sourceHeight, boxWidth, boxHeight,
                                           preferences.profile, dimension, frameRate);
  if (!encoding) return std::nullopt;

  // The budget is per frame, so it depends on the final rate: going from 60 to 30 fps doubles the
  // pixels each picture may have.
  const std::int64_t framePixelBudget = VideoEncodingPlan::maximumPixelsPerSecond / frameRate;
  if (encoding->width * encoding->height > framePixelBudget) {
    // The square root spreads the cut over both sides: a picture with twice the allowed pixels has
    // each side scaled by about 0.707, which halves its area.
    const double scale = std::sqrt(static_cast<double>(framePixelBudget) /
                                   static_cast<double>(encoding->width * encoding->height));
    // Sized anew from the source, with the shrunken picture as the box, so the profile and
    // dimension rules apply again.
    encoding = VideoEncodingPlan::sized(sourceWidth, sourceHeight, scaledSide(encoding->width, scale),
                                        scaledSide(encoding->height, scale), preferences.profile, dimension,
                                        frameRate);
    if (!encoding) return std::nullopt;
    reasons.push_back(VideoLimitReason::pixelBudget);
  }

  const std::int64_t width = encoding->width;
  const std::int64_t height = encoding->height;
  const std::int64_t longer = std::max(width, height);
  // One pixel of slack lets a side that lost a pixel still count as reaching its bound: a
  // 1920-wide picture of a 1921-wide source reports the source size. Several of these reasons can
  // hold at once.
  if (width >= sourceWidth - 1 || height >= sourceHeight - 1) reasons.push_back(VideoLimitReason::sourceSize);
  if (width >= viewport.width - 1 || height >= viewport.height - 1)
    reasons.push_back(VideoLimitReason::viewportSize);
  if (preferences.maximumDimension > 0 && longer >= preferences.maximumDimension - 1)
    reasons.push_back(VideoLimitReason::requestedDimension);
  if (preferences.profile == VideoQualityProfile::responsive && longer >= 1919)
    reasons.push_back(VideoLimitReason::responsiveProfile);

  return AdaptiveVideoPlan{*encoding, std::move(reasons)};
}

}  // namespace kestrune::core
