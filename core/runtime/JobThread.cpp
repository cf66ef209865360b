/*
 * Runs posted jobs on one thread until the queue closes, and abandons those that can no longer
 * run.
 */
#include "core/runtime/JobThread.hpp"

namespace kestrune::core {

JobThread::JobThread(const ThreadStarter& starter) {
  if (auto thread = starter.start([this] { loop(); })) thread_ = std::move(*thread);
}

JobThread::~JobThread() {
  auto left = jobs_.close();
  if (thread_.joinable()) thread_.join();
  for (auto& job : left) {
    if (job.abandoned) job.abandoned();
  }
}

void JobThread::post(Job job) {
  if (thread_.joinable() && jobs_.push(std::move(job))) return;
  // A refused push leaves the job unmoved, so its abandoned call is still there.
  if (job.abandoned) job.abandoned();
}

void JobThread::loop() {
  while (auto job = jobs_.take()) {
    if (job->run) job->run();
  }
}

}  // namespace kestrune::core
