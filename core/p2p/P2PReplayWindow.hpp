#pragma once

#include <cstdint>

namespace kestrune::core {

// The receive side's memory of record counters: the highest accepted and the
// 64 below it. Counter 0 is never valid; a counter 64 or more below the highest
// is too old to tell from a replay and is refused.
struct P2PReplayWindow {
  std::uint64_t highestCounter = 0;
  // Bit i set: counter highestCounter - i was accepted (bit 0 is the highest).
  std::uint64_t bitmap = 0;

  bool wouldAccept(std::uint64_t counter) const;
  // Records the counter when wouldAccept holds; answers whether it did.
  bool accept(std::uint64_t counter);
};

}  // namespace kestrune::core
