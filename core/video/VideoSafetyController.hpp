#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::core {

// Turns both ends' thermal and power conditions into a safety level 0 to 2:
// a worse level applies at once, a better one only after it has been seen
// for 15 s without a pause; the caller supplies the time (monotonic seconds).
struct VideoSafetyController {
  std::int64_t level = 0;
  std::optional<double> lastTime;
  std::optional<double> recoveryAt;
  std::optional<std::int64_t> recoveryLevel;

  static constexpr double recoveryTime = 15.0;
  static constexpr double observationGap = 2.5;

  // True exactly when the level changed. A level outside 0 to 2, a negative
  // or non-finite time, or time going backwards changes nothing.
  bool update(std::int64_t observedLevel, double time);

  friend bool operator==(const VideoSafetyController&, const VideoSafetyController&) = default;
};

}  // namespace kestrune::core
