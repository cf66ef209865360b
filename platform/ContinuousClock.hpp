#pragma once

namespace kestrune {

// Seconds on a clock that keeps counting while the computer is suspended
// (unlike the monotonic clock the main queue's timers run on), for intervals
// that mean real elapsed time, such as a record's renewal.
class ContinuousClock {
 public:
  static double seconds();
};

}  // namespace kestrune
