#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/VideoQualityProfile.hpp"

namespace kestrune::core {

// What a device asks of the stream. 0 means "not specified" for both numbers.
struct VideoPreferences {
  VideoQualityProfile profile = VideoQualityProfile::automatic;
  bool retinaEnabled = true;
  std::int64_t maximumDimension = 0;
  std::int64_t targetFPS = 0;

  static VideoPreferences defaultPreferences() { return {VideoQualityProfile::automatic, true, 2560, 30}; }
  static VideoPreferences unspecified() { return {VideoQualityProfile::automatic, true, 0, 0}; }

  static VideoPreferences fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const VideoPreferences&, const VideoPreferences&) = default;
};

}  // namespace kestrune::core
