#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrune::core {

// Asks the signaling server's health address whether the service answers, and
// how fast. One check at a time.
class SignalingHealthChecking {
 public:
  virtual ~SignalingHealthChecking() = default;

  // The round trip in whole milliseconds, or nothing when the server did not
  // answer {"ok": true} in time. Completes at most once, on the caller's main
  // queue; never after cancel().
  virtual void check(std::string url, double timeout,
                     std::function<void(std::optional<long long> roundTripMillis)> completion) = 0;
  virtual void cancel() = 0;
};

}  // namespace kestrune::core
