/*
 * Shares one run's numbered parts between the caller and its helpers through an atomic counter.
 * run() publishes a Run from its own stack and raises the generation under the mutex; a helper
 * that sees a new generation counts itself busy under the same mutex, then takes parts until none
 * is left. The caller takes parts as lane 0, withdraws the run and waits for the busy count to
 * reach zero. Both sides spin for the watch time before they block.
 */
#include "core/runtime/WorkerLanes.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrune::core {

namespace {

// Waits a little without giving up the core, telling it this thread only waits.
void relax() {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
  }
}

}  // namespace

WorkerLanes::WorkerLanes(std::size_t helpers, std::chrono::microseconds watchAfterRun)
    : lanes_(helpers + 1), watchAfterRun_(watchAfterRun) {
  threads_.reserve(helpers);
  try {
    for (std::size_t lane = 1; lane <= helpers; ++lane)
      threads_.emplace_back([this, lane] { helperLoop(lane); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process.
    stop();
    throw;
  }
}

WorkerLanes::~WorkerLanes() {
  stop();
}

void WorkerLanes::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerLanes::work(Run& current, std::size_t lane) {
  for (;;) {
    // The counter may pass the end: 5 parts on 3 joined lanes leave it at 8, one failed take for
    // each lane.
    const std::size_t part = current.next.fetch_add(1, std::memory_order_relaxed);
    if (part >= current.parts) return;
    (*current.job)(lane, part);
  }
}

void WorkerLanes::run(std::size_t parts, const Job& job, const std::function<void()>& alongside) {
  Run current;
  current.job = &job;
  current.parts = parts;
  bool shared = false;
  bool sleepers = false;
  if (parts > 1) {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !threads_.empty()) {
      current_ = &current;
      generation_.fetch_add(1, std::memory_order_release);
      shared = true;
      // Read under the mutex: a helper not yet asleep checks the generation under it before
      // waiting, so it needs no wake.
      sleepers = sleepingHelpers_ > 0;
    }
  }
  if (sleepers) wake_.notify_all();
  for (;;) {
    if (alongside) alongside();
    const std::size_t part = current.next.fetch_add(1, std::memory_order_relaxed);
    if (part >= current.parts) break;
    job(0, part);
  }
  if (!shared) {
    if (alongside) alongside();
    return;
  }
  // Every part is taken. A helper that comes only now finds no run to join;
  // the run is over once no helper still works on a part it took.
  {
    std::lock_guard lock(mutex_);
    // Helpers join under this mutex, so from here the busy count can only fall, and no helper can
    // reach the Run once it is zero.
    current_ = nullptr;
  }
  const auto giveUp = std::chrono::steady_clock::now() + watchAfterRun_;
  while (busyHelpers_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < giveUp) {
    if (alongside) alongside();
    relax();
  }
  if (busyHelpers_.load(std::memory_order_acquire) != 0) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busyHelpers_.load(std::memory_order_acquire) == 0; });
  }
  if (alongside) alongside();
}

void WorkerLanes::helperLoop(std::size_t lane) {
  std::uint64_t seen = 0;
  for (;;) {
    const auto giveUp = std::chrono::steady_clock::now() + watchAfterRun_;
    while (generation_.load(std::memory_order_acquire) == seen &&
           !stopping_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < giveUp) {
      relax();
    }
    std::unique_lock lock(mutex_);
    if (generation_.load(std::memory_order_relaxed) == seen && !stopping_) {
      ++sleepingHelpers_;
      wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
      --sleepingHelpers_;
    }
    if (stopping_) return;
    // Takes the latest generation, so a helper that missed several runs joins only the current
    // one, if it is still open.
    seen = generation_.load(std::memory_order_relaxed);
    if (current_ == nullptr) continue;
    Run& current = *current_;
    busyHelpers_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    work(current, lane);
    lock.lock();
    // The release pairs with the caller's acquire, which makes the job's writes visible to it.
    if (busyHelpers_.fetch_sub(1, std::memory_order_release) == 1) idle_.notify_one();
  }
}

}  // namespace kestrune::core
