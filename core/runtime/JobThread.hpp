#pragma once

#include <functional>
#include <thread>

#include "core/runtime/JobQueue.hpp"
#include "core/runtime/ThreadStarter.hpp"

namespace kestrune::core {

// One thread of an owner's own that runs jobs one after another, in the order
// they came, for work that waits on something slow (another program's
// answer) and must keep its caller free. The destructor waits for the job
// that runs and gives every job still waiting to its `abandoned` call, so
// that each job learns its end exactly once. Without a thread (none could be
// created) every job is abandoned at once, on the caller's thread.
class JobThread {
 public:
  struct Job {
    std::function<void()> run;
    // Called instead of run when the job will never run.
    std::function<void()> abandoned;
  };

  explicit JobThread(const ThreadStarter& starter = {});
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  bool isRunning() const { return thread_.joinable(); }
  void post(Job job);

 private:
  void loop();

  JobQueue<Job> jobs_;
  std::thread thread_;
};

}  // namespace kestrune::core
