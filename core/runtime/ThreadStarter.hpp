#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace kestrune::core {

// Starts the thread an operation needs when it begins. A thread the system
// cannot create (std::thread throws std::system_error when the process is at
// its thread or memory limit) comes back as none, so the operation fails as
// its own error instead of ending the process. Tests hand in a starting
// function that refuses.
class ThreadStarter {
 public:
  using Body = std::function<void()>;
  using Start = std::function<std::thread(Body)>;

  // Starts a std::thread.
  ThreadStarter() = default;
  explicit ThreadStarter(Start start) : start_(std::move(start)) {}

  std::optional<std::thread> start(Body body) const;

 private:
  Start start_;
};

}  // namespace kestrune::core
