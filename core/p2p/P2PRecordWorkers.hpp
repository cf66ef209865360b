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

// A channel's few threads of its own that seal or open a run of records beside
// the strand. One core seals or opens about a gigabyte per second of
// 1,100-byte records, well below what a frame burst asks of the channel, and
// each record is independent of the others once its counter is fixed.
//
// The thread that calls run() takes part in the work and returns only when
// every part is done, so a run is one step of the strand like any other: the
// strand's state is never touched from a helper, and nothing is left running
// when the step ends. Each thread is a lane with a number of its own (the
// caller is lane 0), so that a job keeps per-lane state (a cipher context)
// without locks.
//
// Waking a sleeping thread costs tens of microseconds, as much as a small run
// itself, and the runs of one frame follow each other closely: a helper that
// finished keeps looking for the next run for a short while before it sleeps.
class P2PRecordWorkers {
 public:
  using Job = std::function<void(std::size_t lane, std::size_t part)>;
  // How long a helper looks for the next run before it sleeps.
  static constexpr auto watchAfterRun = std::chrono::microseconds(50);

  // What a channel starts with on this machine: none on one or two cores, where
  // the strand alone is as fast, one below eight cores, else two.
  static std::size_t helpersForThisMachine();

  explicit P2PRecordWorkers(std::size_t helpers);
  ~P2PRecordWorkers();
  P2PRecordWorkers(const P2PRecordWorkers&) = delete;
  P2PRecordWorkers& operator=(const P2PRecordWorkers&) = delete;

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
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::core
