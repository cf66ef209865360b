/*
 * Shares one callable between the calling thread and waiting helpers. run() publishes it under the
 * mutex and raises round_, each helper runs it for its own band and counts unfinished_ down, and
 * the last one wakes run().
 */
#include "platform/x11/ParallelBands.hpp"

#include <algorithm>

namespace kestrune {

ParallelBands::ParallelBands(int bands) {
  const int helpers = std::max(bands, 1) - 1;
  helpers_.reserve(static_cast<std::size_t>(helpers));
  for (int band = 1; band <= helpers; ++band) helpers_.emplace_back([this, band] { help(band); });
}

ParallelBands::~ParallelBands() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void ParallelBands::run(const std::function<void(int band)>& work) {
  if (helpers_.empty()) return work(0);
  {
    std::lock_guard lock(mutex_);
    // Just the address is kept; the callable stays alive because run() waits for unfinished_ to
    // reach 0.
    work_ = &work;
    unfinished_ = static_cast<int>(helpers_.size());
    ++round_;
  }
  start_.notify_all();
  work(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return unfinished_ == 0; });
  work_ = nullptr;
}

void ParallelBands::help(int band) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* work = nullptr;
    {
      std::unique_lock lock(mutex_);
      // Comparing rounds keeps a helper from repeating old work and from missing a start announced
      // before it began to wait.
      start_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      work = work_;
    }
    (*work)(band);
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --unfinished_ == 0;
    }
    if (last) done_.notify_one();
  }
}

}  // namespace kestrune
