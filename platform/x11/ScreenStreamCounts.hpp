#pragma once

#include <atomic>
#include <cstdint>

namespace kestrune {

// What a capturer's streams did with the screen's changes, kept for the
// capture benches: the pictures taken, and for the changes that became no
// picture of their own, why. Written by the capture threads, read anywhere.
class ScreenStreamCounts {
 public:
  struct Values {
    std::uint64_t pictures = 0;
    std::uint64_t idleFrames = 0;
    // Damage notices: the screen was drawn on since the previous notice.
    std::uint64_t changes = 0;
    // Changes that came while an earlier one still waited for its picture,
    // so that one picture showed both.
    std::uint64_t coalesced = 0;
    // A picture was due while the stream's queue of frames was full.
    std::uint64_t heldForQueue = 0;
    // A change came before the rate allowed the next picture.
    std::uint64_t heldForRate = 0;
    std::uint64_t failedGrabs = 0;
    // Time spent reading pictures from the server, during which it draws nothing else.
    double grabSeconds = 0;

    Values operator-(const Values& earlier) const {
      return {pictures - earlier.pictures,         idleFrames - earlier.idleFrames,
              changes - earlier.changes,           coalesced - earlier.coalesced,
              heldForQueue - earlier.heldForQueue, heldForRate - earlier.heldForRate,
              failedGrabs - earlier.failedGrabs,   grabSeconds - earlier.grabSeconds};
    }
  };

  Values read() const {
    return {pictures.load(),     idleFrames.load(),  changes.load(),     coalesced.load(),
            heldForQueue.load(), heldForRate.load(), failedGrabs.load(), grabMicroseconds.load() / 1e6};
  }

  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> idleFrames{0};
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> coalesced{0};
  std::atomic<std::uint64_t> heldForQueue{0};
  std::atomic<std::uint64_t> heldForRate{0};
  std::atomic<std::uint64_t> failedGrabs{0};
  std::atomic<std::uint64_t> grabMicroseconds{0};
};

}  // namespace kestrune
