/*
 * Keeps tasks in a map ordered by due time, then by sequence number, and runs them only from
 * runSome, which runPending and advance rely on. The mutex is released before a task runs, so the
 * task can post or read the clock without deadlocking.
 */
#include "tests/support/fakes/ManualMainQueue.hpp"

#include <limits>

namespace kestrune::test {

void ManualMainQueue::post(Task task) {
  schedule(now(), Duration::zero(), std::move(task));
}

core::TimerHandle ManualMainQueue::postAfter(Duration delay, Task task) {
  return schedule(now() + delay, Duration::zero(), std::move(task));
}

core::TimerHandle ManualMainQueue::scheduleRepeating(Duration interval, Task task) {
  return schedule(now() + interval, interval, std::move(task));
}

core::TimerHandle ManualMainQueue::schedule(TimePoint due, Duration repeat, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  entries_.emplace(Key{due, sequence_++}, Entry{std::move(task), repeat, cancelled});
  return core::TimerHandle(cancelled);
}

std::size_t ManualMainQueue::runPending() {
  return runSome(std::numeric_limits<std::size_t>::max());
}

std::size_t ManualMainQueue::runSome(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) break;
      auto it = entries_.begin();
      if (std::get<0>(it->first) > now_) break;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    // Cancelled entries are dropped here without counting towards the limit.
    if (entry.cancelled->load()) continue;
    // Set before the task runs, so a one-shot already reads as cancelled from inside its own task.
    if (entry.repeatInterval == Duration::zero()) entry.cancelled->store(true);
    entry.task();
    ++ran;
    if (entry.repeatInterval != Duration::zero() && !entry.cancelled->load()) {
      std::lock_guard lock(mutex_);
      // Counted from the current time, not the old due time: after a 10 s jump, a 1 s timer runs
      // once and is next due 1 s later.
      entries_.emplace(Key{now_ + entry.repeatInterval, sequence_++}, std::move(entry));
    }
  }
  return ran;
}

void ManualMainQueue::advance(Duration by) {
  const TimePoint target = now() + by;
  runPending();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) break;
      const TimePoint next = std::get<0>(entries_.begin()->first);
      // A task due exactly at the target still runs: advancing 3 s fires a fresh 1 s timer at 1, 2
      // and 3.
      if (next > target) break;
      now_ = std::max(now_, next);
    }
    runPending();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  runPending();
}

void ManualMainQueue::jump(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

std::size_t ManualMainQueue::scheduledCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) {
    if (!entry.cancelled->load()) ++count;
  }
  return count;
}

}  // namespace kestrune::test
