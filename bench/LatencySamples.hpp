#pragma once

// Latency figures of one bench run: the samples of one stage of a frame's way,
// in milliseconds, and their median and 95th percentile.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kestrune::bench {

// The clock the capture stamps frames with (the steady clock, in seconds), so
// a stamp can be compared with any moment of the same machine.
inline double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct LatencySamples {
  std::vector<double> milliseconds;

  void add(double ms) { milliseconds.push_back(ms); }
  // From a capture stamp (or any earlier moment) to now.
  void addSince(double stampSeconds) { add((monotonicSeconds() - stampSeconds) * 1000); }
  std::size_t size() const { return milliseconds.size(); }

  double percentile(double fraction) const {
    if (milliseconds.empty()) return NAN;
    auto sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(
        std::min<double>(static_cast<double>(sorted.size() - 1), fraction * (sorted.size() - 1) + 0.5));
    return sorted[index];
  }
  double median() const { return percentile(0.5); }

  void print(const char* name, const char* unit = "packets") const {
    std::printf("  %-46s  median %6.2f ms  p95 %6.2f ms  (%zu %s)\n", name, median(), percentile(0.95),
                size(), unit);
  }
};

}  // namespace kestrune::bench
