/*
 * Runs tasks on a clock that advance() moves, so timers need no real waiting. Each way of queuing
 * ends in schedule(), which orders entries by due time and returns a handle sharing the entry's
 * cancel flag.
 */
#include "tests/support/ManualMainQueue.hpp"

namespace kestrune::test {

void ManualMainQueue::post(Task task) {
  schedule(now_, Duration::zero(), std::move(task));
}

core::TimerHandle ManualMainQueue::postAfter(Duration delay, Task task) {
  return schedule(now_ + delay, Duration::zero(), std::move(task));
}

core::TimerHandle ManualMainQueue::scheduleRepeating(Duration interval, Task task) {
  return schedule(now_ + interval, interval, std::move(task));
}

core::TimerHandle ManualMainQueue::schedule(TimePoint due, Duration repeat, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The sequence number keeps entries with equal due times in the order they were queued.
  entries_.emplace(Key{due, sequence_++}, Entry{std::move(task), repeat, cancelled});
  return core::TimerHandle(cancelled);
}

std::size_t ManualMainQueue::runPending() {
  std::size_t ran = 0;
  while (!entries_.empty()) {
    auto it = entries_.begin();
    if (std::get<0>(it->first) > now_) break;
    // Taken out of the map before it runs, since the task may queue more; what it posts is already
    // due and runs in this same call.
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.cancelled->load()) continue;
    if (entry.repeatInterval == Duration::zero()) entry.cancelled->store(true);
    entry.task();
    ++ran;
    // Checked again because the task may have cancelled its own timer.
    if (entry.repeatInterval != Duration::zero() && !entry.cancelled->load()) {
      entries_.emplace(Key{now_ + entry.repeatInterval, sequence_++}, std::move(entry));
    }
  }
  return ran;
}

void ManualMainQueue::advance(Duration by) {
  const TimePoint target = now_ + by;
  runPending();
  while (!entries_.empty()) {
    const TimePoint next = std::get<0>(entries_.begin()->first);
    if (next > target) break;
    // With a 10 ms timer set at 0, advance(25 ms) stops at 10 and 20, then leaves the clock at 25
    // and the next run due at 30.
    now_ = std::max(now_, next);
    runPending();
  }
  now_ = target;
  runPending();
}

std::size_t ManualMainQueue::scheduledCount() const {
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) {
    if (!entry.cancelled->load()) ++count;
  }
  return count;
}

}  // namespace kestrune::test
