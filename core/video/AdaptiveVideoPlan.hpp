#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/protocol/PixelSize.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoEncodingPlan.hpp"
#include "core/video/VideoLimitReason.hpp"
#include "core/video/VideoPreferences.hpp"

namespace kestrune::core {

// A plan that follows both ends' conditions, with every reason it falls short
// of the request, in the order they were found, each once.
struct AdaptiveVideoPlan {
  VideoEncodingPlan encoding;
  std::vector<VideoLimitReason> reasons;

  // Levels (network, safety) are 0 to 2; the encoder's frame-rate limit is 30,
  // 60 or 120. Nothing when any input is out of range.
  static std::optional<AdaptiveVideoPlan> plan(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                               PixelSize viewport,
                                               const std::optional<ClientVideoLimits>& clientLimits,
                                               std::optional<double> sourceRefreshRate,
                                               const ClientVideoLimits& hostLimits, std::int64_t networkLevel,
                                               std::int64_t safetyLevel, std::int64_t encoderFrameRateLimit,
                                               const VideoPreferences& preferences);

  friend bool operator==(const AdaptiveVideoPlan&, const AdaptiveVideoPlan&) = default;
};

}  // namespace kestrune::core
