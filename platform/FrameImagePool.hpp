#pragma once

#include <cstddef>
#include <memory>

#include "platform/ScreenFrame.hpp"

namespace kestrune {

// The pictures of one capture run. A frame handed out goes back to the pool
// only when its last holder lets go (the main queue, the engine's waiting
// slot, the encoder's reference to its input), so a picture is never written
// again while anyone can still read it. The pool keeps at most `kept` free
// pictures and makes a new one when none is free; what it keeps is freed when
// the pool goes at the end of the run, and a picture still held then is freed
// by its last holder. Thread-safe: taken on the capture thread, given back on
// whichever thread drops it.
class FrameImagePool {
 public:
  FrameImagePool(FramePixelFormat format, int width, int height, std::size_t kept);
  ~FrameImagePool();
  FrameImagePool(const FrameImagePool&) = delete;
  FrameImagePool& operator=(const FrameImagePool&) = delete;

  // What a stream's run keeps: the frames waiting on the main queue, the one
  // waiting in the engine, the one being encoded and the one being drawn.
  static constexpr std::size_t keptForQueueDepth(int queueDepth) {
    return static_cast<std::size_t>(queueDepth > 0 ? queueDepth : 1) + 3;
  }

  // A picture of the pool's size and format that nobody else holds; its
  // pixels are whatever an earlier frame left there.
  std::shared_ptr<FrameImage> take();

  // Pictures made so far, and free ones waiting to be taken again.
  std::size_t made() const;
  std::size_t free() const;

 private:
  struct Shelf;

  FramePixelFormat format_;
  int width_;
  int height_;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace kestrune
