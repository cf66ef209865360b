#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::core {

// A few threads of an owner's own that share one run of independent parts
// with the calling thread: the P2P channel seals or opens a frame's records on
// them, a capture run converts a large picture in bands.
//
// The thread that calls run() takes part in the work and returns only when
// every part is done, so a run is one step of its caller like any other: the
// caller's state is never touched from a helper, and nothing is left running
// when the step ends. Each thread is a lane with a number of its own (the
// caller is lane 0), so that a job keeps per-lane state (a cipher context)
// without locks.
//
// Waking a sleeping thread costs tens of microseconds. Where runs follow each
// other closely and are small, that is as much as a run itself: such an owner
// gives a watch time, for which a helper that finished keeps looking for the
// next run (and the caller for the helpers' last parts) before it sleeps.
class WorkerLanes {
 public:
  using Job = std::function<void(std::size_t lane, std::size_t part)>;

  explicit WorkerLanes(std::size_t helpers, std::chrono::microseconds watchAfterRun = {});
  ~WorkerLanes();
  WorkerLanes(const WorkerLanes&) = delete;
  WorkerLanes& operator=(const WorkerLanes&) = delete;

  // Threads that can work on one run: the helpers and the caller.
  std::size_t lanes() const { return lanes_; }
  // Calls job(lane, part) once for every part below `parts`, on the helpers and
  // the calling thread, and returns when all have returned. After stop(), or
  // with one part, everything runs on the calling thread as lane 0.
  //
  // `alongside`, when given, is the calling thread's own errand while the run
  // lasts (sending what is sealed so far): it is called before each part the
  // caller takes, while it waits for the helpers' last parts, and once more at
  // the end, when every part is done.
  void run(std::size_t parts, const Job& job, const std::function<void()>& alongside = {});
  // Joins the helpers; later runs use the calling thread alone. Never from a job.
  void stop();

 private:
  struct Run {
    const Job* job = nullptr;
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};  // the next part nobody took
  };

  void helperLoop(std::size_t lane);
  // Takes and does parts of `current` until none is left.
  static void work(Run& current, std::size_t lane);

  const std::size_t lanes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Under mutex_; generation_ and stopping_ are also read without it while a
  // helper watches for the next run.
  Run* current_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::size_t sleepingHelpers_ = 0;
  std::atomic<std::size_t> busyHelpers_{0};
  const std::chrono::microseconds watchAfterRun_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::core
