#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::core {

// Turns how long video packets take to leave into a network level 0 to 2.
// Slow sends must persist 2 s before the level rises, fast ones 15 s before it
// falls, at least 5 s apart; the caller supplies the time (monotonic seconds).
struct VideoAdaptationController {
  std::int64_t level = 0;
  std::optional<double> lastTime;
  std::optional<double> evidenceAt;
  // +1 slow, -1 fast, 0 none.
  std::int64_t evidenceKind = 0;
  std::optional<double> changedAt;

  static constexpr double slowObservation = 0.1;
  static constexpr double fastObservation = 0.05;
  static constexpr double raiseEvidence = 2.0;
  static constexpr double lowerEvidence = 15.0;
  static constexpr double leastTimeBetweenChanges = 5.0;
  static constexpr double evidenceGap = 2.5;

  // True exactly when the level changed. Invalid input (negative or
  // non-finite time or metric, time going backwards) changes nothing; with
  // `reset` any metric only clears the evidence.
  bool update(double metric, bool reset, double time);

  friend bool operator==(const VideoAdaptationController&, const VideoAdaptationController&) = default;
};

}  // namespace kestrune::core
