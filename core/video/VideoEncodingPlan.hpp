#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/PixelSize.hpp"
#include "core/video/VideoPreferences.hpp"
#include "core/video/VideoQualityProfile.hpp"

namespace kestrune::core {

// The encoded stream's size (both sides even), frame rate and average bitrate.
struct VideoEncodingPlan {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;

  // What the encoder can take per frame and per second (4096×2160, at 60 fps).
  static constexpr std::int64_t maximumPixelsPerFrame = 8'847'360;
  static constexpr std::int64_t maximumPixelsPerSecond = 530'841'600;

  // The plan for a device without adaptive video; nothing unless the
  // preferences are valid and complete (no 0 for "not specified").
  static std::optional<VideoEncodingPlan> plan(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                               PixelSize viewport, const VideoPreferences& preferences);

  // The sizing both planners share: the source fitted into the box under the
  // profile's long-side cap and the maximum dimension, within the per-frame
  // pixel budget, with the profile's bitrate for that frame rate. Nothing when
  // an input is out of range.
  static std::optional<VideoEncodingPlan> sized(std::int64_t sourceWidth, std::int64_t sourceHeight,
                                                std::int64_t boxWidth, std::int64_t boxHeight,
                                                VideoQualityProfile profile, std::int64_t maximumDimension,
                                                std::int64_t framesPerSecond);

  // The profile's bitrate for a pixel rate, kept within the profile's range.
  static std::int64_t bitrateFor(VideoQualityProfile profile, std::int64_t width, std::int64_t height,
                                 std::int64_t framesPerSecond);

  friend bool operator==(const VideoEncodingPlan&, const VideoEncodingPlan&) = default;
};

}  // namespace kestrune::core
