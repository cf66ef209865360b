#pragma once

#include <algorithm>
#include <chrono>

namespace kestrune::core {

// How long a host waits before it opens the next listening connection after
// one failed: quick failures back off 1, 2, 4, 8, 16, 30, 30, ... seconds; a
// connection that failed after running at least 30 seconds was healthy, so
// the next try comes after 1 second and a following quick failure waits 2. An
// answered offer or a window that passed quietly retries at once and resets.
class SignalingRetryBackoff {
 public:
  using Duration = std::chrono::duration<double>;

  static constexpr Duration initialDelay{1.0};
  static constexpr Duration maximumDelay{30.0};
  static constexpr Duration healthyRun{30.0};

  // After an answered offer or a window without an offer: no wait.
  Duration afterSuccess() {
    delay_ = initialDelay;
    return Duration::zero();
  }

  // After a failed connection that had run for `ran`: the wait before the next.
  Duration afterFailure(Duration ran) {
    if (ran >= healthyRun) {
      delay_ = 2 * initialDelay;
      return initialDelay;
    }
    const Duration wait = delay_;
    delay_ = std::min(2 * delay_, maximumDelay);
    return wait;
  }

 private:
  Duration delay_ = initialDelay;
};

}  // namespace kestrune::core
