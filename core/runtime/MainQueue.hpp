#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace kestrune::core {

class MainQueueGate;

// A handle on scheduled work. Dropping it leaves the work scheduled; cancel()
// stops it, also from inside its own callback.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isActive() const { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Cancels its timer when it goes out of scope, for owners that hold a timer for
// exactly their own lifetime.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  explicit ScopedTimer(TimerHandle handle) : handle_(std::move(handle)) {}
  ScopedTimer(ScopedTimer&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ScopedTimer& operator=(ScopedTimer&& other) noexcept {
    if (this != &other) {
      handle_.cancel();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { handle_.cancel(); }

  void cancel() { handle_.cancel(); }
  bool isActive() const { return handle_.isActive(); }

 private:
  TimerHandle handle_;
};

// The main thread: everything that touches the host model runs here, one task
// at a time. Time is monotonic: a wall-clock step never fires or delays a timer.
class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  using Task = std::function<void()>;

  MainQueue();
  virtual ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs the task later on the main thread, after the tasks posted before it.
  virtual void post(Task task) = 0;
  virtual TimerHandle postAfter(Duration delay, Task task) = 0;
  // Runs the task every interval, the first time one interval from now.
  virtual TimerHandle scheduleRepeating(Duration interval, Task task) = 0;
  virtual bool isCurrent() const = 0;
  // The queue's monotonic time; the manual queue for tests returns its virtual clock.
  virtual TimePoint now() const = 0;

  // For a thread of its own that may still run when the queue goes: posts
  // through the gate stop once the queue has begun to go.
  std::shared_ptr<MainQueueGate> gate() const { return gate_; }

 protected:
  // Every queue calls this first in its destructor, while it still takes tasks.
  void closeGate();

 private:
  std::shared_ptr<MainQueueGate> gate_;
};

// Seconds as a duration of the main queue's clock.
constexpr MainQueue::Duration seconds(double value) {
  return std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(value));
}

}  // namespace kestrune::core
