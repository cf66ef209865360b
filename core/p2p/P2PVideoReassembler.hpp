#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/p2p/P2PVideoFragment.hpp"
#include "core/video/VideoPacket.hpp"

namespace kestrune::core {

// Puts incoming video frames back together from their fragments. Fragments are
// never re-sent, so a frame either completes or is dropped whole: at most 8
// partial frames are held, each at most 2 MiB, and every drop asks the owner
// for a keyframe. A frame is delivered only when every slot is filled.
class P2PVideoReassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t maximumPartialFrames = 8;

  struct Outcome {
    std::optional<VideoPacket> completed;
    bool keyframeNeeded = false;
  };

  Outcome receive(const P2PVideoFragment& fragment, TimePoint now);
  // Drops every partial frame first seen at least `timeout` ago; true when any.
  bool dropStale(TimePoint now, std::chrono::steady_clock::duration timeout);

  std::size_t partialCount() const { return frames_.size(); }
  std::size_t bufferedBytes() const;
  void clear() { frames_.clear(); }

 private:
  struct Assembly {
    std::uint32_t generation = 0;
    std::uint16_t fragmentCount = 0;
    bool keyframe = false;
    double pts = 0;
    TimePoint firstSeenAt{};
    std::vector<std::optional<Bytes>> slices;
    std::size_t receivedCount = 0;
    std::size_t totalBytes = 0;
  };

  std::optional<std::uint32_t> lastGeneration_;
  std::uint32_t lastCompletedFrameID_ = 0;
  std::map<std::uint32_t, Assembly> frames_;
};

}  // namespace kestrune::core
