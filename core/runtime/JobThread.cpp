#include "core/runtime/JobThread.hpp"

namespace kestrune::core {

JobThread::JobThread(const ThreadStarter& starter) {
  if (auto thread = starter.start([this] { loop(); })) thread_ = std::move(*thread);
}

JobThread::~JobThread() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  left.swap(jobs_);
  for (auto& job : left) {
    if (job.abandoned) job.abandoned();
  }
}

void JobThread::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && thread_.joinable()) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  if (job.abandoned) job.abandoned();
}

void JobThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.run) job.run();
  }
}

}  // namespace kestrune::core
