#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// The main queue of a headless program: an io_context that main() runs.
class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();
  ~AsioMainQueue() override;

  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle scheduleRepeating(Duration interval, Task task) override;
  bool isCurrent() const override;
  TimePoint now() const override { return Clock::now(); }

  // Runs tasks on the calling thread, which becomes the main thread, until stop().
  void run();
  // Runs for at most `limit`, returning early after stop(); for tests and tools.
  void runFor(Duration limit);
  void stop();
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  std::atomic<std::thread::id> runningThread_{};
};

}  // namespace kestrune::core
