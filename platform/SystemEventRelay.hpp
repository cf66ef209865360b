#pragma once

#include <memory>
#include <vector>

#include "platform/SystemEvents.hpp"

namespace kestrune {

// Hands the events the desktop's sources report to whoever subscribed.
// Main thread only: sources post to the main queue and deliver from there.
class SystemEventRelay final : public SystemEvents {
 public:
  std::unique_ptr<Subscription> subscribe(Event event, std::function<void()> handler) override;
  // Runs every live handler of the event; handlers may subscribe or drop
  // subscriptions while being told.
  void deliver(Event event);

 private:
  struct Entry {
    Event event;
    std::function<void()> handler;
  };
  class Handle;
  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace kestrune
