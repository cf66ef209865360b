#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/video/VideoQualityProfile.hpp"

namespace kestrune::core {

// What a device asks of the stream. 0 means "not specified" for both numbers.
struct VideoPreferences {
  VideoQualityProfile profile = VideoQualityProfile::automatic;
  bool retinaEnabled = true;
  std::int64_t maximumDimension = 0;
  std::int64_t targetFPS = 0;

  static VideoPreferences defaultPreferences() { return {VideoQualityProfile::automatic, true, 2560, 30}; }
  static VideoPreferences unspecified() { return {VideoQualityProfile::automatic, true, 0, 0}; }

  // Each number one of the values a device may ask for; both planners need it.
  bool isValid() const;
  // What a device without adaptive video may ask for: sizes 1920 to 4096, 30 or 60 fps.
  bool isLegacyCompatible() const;
  // Unspecified numbers replaced: size 2560, frame rate 60 (also for 120).
  VideoPreferences normalized() const;

  static VideoPreferences fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const VideoPreferences&, const VideoPreferences&) = default;
};

}  // namespace kestrune::core
