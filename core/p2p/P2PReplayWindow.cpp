/*
 * Tells new record counters from repeated or too old ones by sliding a 64-bit bitmap.
 */
#include "core/p2p/P2PReplayWindow.hpp"

namespace kestrune::core {

bool P2PReplayWindow::wouldAccept(std::uint64_t counter) const {
  if (counter == 0) return false;
  if (counter > highestCounter) return true;
  const std::uint64_t back = highestCounter - counter;
  if (back >= 64) return false;
  return (bitmap & (std::uint64_t{1} << back)) == 0;
}

bool P2PReplayWindow::accept(std::uint64_t counter) {
  if (!wouldAccept(counter)) return false;
  if (counter > highestCounter) {
    const std::uint64_t ahead = counter - highestCounter;
    // Shifting by 64 or more is undefined, hence the separate case. Going from 10 to 13 shifts by
    // 3, so counter 10 moves to bit 3.
    bitmap = ahead >= 64 ? 1 : (bitmap << ahead) | 1;
    highestCounter = counter;
  } else {
    bitmap |= std::uint64_t{1} << (highestCounter - counter);
  }
  return true;
}

}  // namespace kestrune::core
