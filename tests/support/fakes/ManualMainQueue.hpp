#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/runtime/MainQueue.hpp"

namespace kestrune::test {

// A main queue for unit tests: nothing runs until the test says so, and time
// moves only by advance(). Tasks due at the same instant run in posting order.
// Other threads may post (a channel's strand does); running and the clock stay
// on the test's thread.
class ManualMainQueue final : public core::MainQueue {
 public:
  ManualMainQueue() : now_(TimePoint{} + std::chrono::hours(1)) {}
  ~ManualMainQueue() override { closeGate(); }

  void post(Task task) override;
  core::TimerHandle postAfter(Duration delay, Task task) override;
  core::TimerHandle scheduleRepeating(Duration interval, Task task) override;
  bool isCurrent() const override { return true; }
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Runs every task due now, including ones they post for now; returns how many ran.
  std::size_t runPending();
  // Runs at most `limit` of the tasks due now and returns, as a real main loop
  // gets back to its other work while a flood keeps posting.
  std::size_t runSome(std::size_t limit);
  // Moves the clock forward without running anything: what fell due runs at
  // the next runPending or runSome, in time order, as on a busy real loop.
  void jump(Duration by);
  // Moves the clock forward step by step through every due time, running what falls due.
  void advance(Duration by);
  void advanceSeconds(double by) { advance(core::seconds(by)); }
  std::size_t scheduledCount() const;

 private:
  struct Entry {
    Task task;
    Duration repeatInterval{};
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  using Key = std::tuple<TimePoint, std::uint64_t>;

  core::TimerHandle schedule(TimePoint due, Duration repeat, Task task);

  mutable std::mutex mutex_;
  TimePoint now_;
  std::uint64_t sequence_ = 0;
  std::map<Key, Entry> entries_;
};

}  // namespace kestrune::test
