#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/p2p/P2PFrameBufferPool.hpp"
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

  // Frames are put together in buffers taken from `buffers` when given (the
  // owner gives delivered frames' buffers back to it).
  explicit P2PVideoReassembler(P2PFrameBufferPool* buffers = nullptr) : buffers_(buffers) {}

  Outcome receive(const P2PVideoFragment& fragment, TimePoint now);
  // Drops every partial frame first seen at least `timeout` ago; true when any.
  bool dropStale(TimePoint now, std::chrono::steady_clock::duration timeout);

  std::size_t partialCount() const { return frames_.size(); }
  std::size_t bufferedBytes() const;
  void clear() { frames_.clear(); }

 private:
  // A partial frame. Each fragment is copied once, to its place in `data`
  // (index times the fragment size), which becomes the delivered payload;
  // `lengths` holds each slot's length, 0 for a slot not yet filled. `data`
  // has room for the whole frame reserved but grows only as far as the
  // furthest fragment that arrived, so what a frame occupies follows what came.
  struct Assembly {
    std::uint32_t generation = 0;
    std::uint16_t fragmentCount = 0;
    bool keyframe = false;
    double pts = 0;
    TimePoint firstSeenAt{};
    Bytes data;
    std::vector<std::uint16_t> lengths;
    std::size_t receivedCount = 0;
    std::size_t totalBytes = 0;
  };

  P2PFrameBufferPool* buffers_;
  std::optional<std::uint32_t> lastGeneration_;
  std::uint32_t lastCompletedFrameID_ = 0;
  std::map<std::uint32_t, Assembly> frames_;
};

}  // namespace kestrune::core
