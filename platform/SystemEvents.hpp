#pragma once

#include <functional>
#include <memory>

namespace kestrune {

// The desktop session's events the host reacts to: sleep and wake, lock,
// a change of workspace or of the screen layout, and the end of the
// application. Handlers run on the main thread for as long as the returned
// subscription lives.
class SystemEvents {
 public:
  enum class Event {
    willSleep,
    didWake,
    activeSpaceChanged,
    screenParametersChanged,
    screenLocked,
    willTerminate
  };

  class Subscription {
   public:
    virtual ~Subscription() = default;
  };

  virtual ~SystemEvents() = default;
  virtual std::unique_ptr<Subscription> subscribe(Event event, std::function<void()> handler) = 0;
};

}  // namespace kestrune
