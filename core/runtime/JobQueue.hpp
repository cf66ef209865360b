#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune::core {

// Jobs waiting for the threads that take them, in the order they came. Any
// thread may push; closing wakes every taker and hands back what still waited.
template <class Job>
class JobQueue {
 public:
  // Takes the job unless the queue is closed; a refused job is left as it was.
  bool push(Job&& job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  // The next job, once there is one; none when the queue is closed.
  std::optional<Job> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (closed_) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Refuses later pushes and returns the jobs nobody took.
  std::deque<Job> close() {
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left.swap(jobs_);
    }
    wake_.notify_all();
    return left;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // under mutex_
  bool closed_ = false;   // under mutex_
};

}  // namespace kestrune::core
