#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// Runs one piece of per-frame work over horizontal bands of a picture: the
// calling thread takes the first band, helper threads kept between frames
// take the others, and run() returns once every band is done. One caller at
// a time (the capture thread that owns it).
class ParallelBands {
 public:
  explicit ParallelBands(int bands);
  ~ParallelBands();
  ParallelBands(const ParallelBands&) = delete;
  ParallelBands& operator=(const ParallelBands&) = delete;

  int bands() const { return static_cast<int>(helpers_.size()) + 1; }
  // Calls work(band) once for each band in [0, bands()).
  void run(const std::function<void(int band)>& work);

 private:
  void help(int band);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(int)>* work_ = nullptr;
  std::uint64_t round_ = 0;
  int unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace kestrune
