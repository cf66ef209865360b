#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/MainQueue.hpp"
#include "platform/SystemEvents.hpp"

namespace kestrune {

// logind's view of this session: PrepareForSleep(true/false) becomes
// will-sleep and did-wake, the session's Lock signal screen-locked. The
// signals arrive on a thread of its own and are handed to the main queue.
class LogindSessionEvents {
 public:
  using Handler = std::function<void(SystemEvents::Event)>;

  // `busAddress` empty: the system bus. Returns once the signals are
  // subscribed (or the bus turned out unreachable).
  LogindSessionEvents(core::MainQueue& queue, Handler handler, std::string busAddress = {});
  // Main thread: no handler runs after this returns.
  ~LogindSessionEvents();
  LogindSessionEvents(const LogindSessionEvents&) = delete;
  LogindSessionEvents& operator=(const LogindSessionEvents&) = delete;

  bool isConnected() const;
  // The session object whose Lock signal is watched; empty when logind knows
  // no session for this process.
  std::string sessionPath() const;

 private:
  struct Worker;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace kestrune
