#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ScreenFrame.hpp"

namespace kestrune::core {
struct EncodedSample;
}

namespace kestrune {

// A running video encoder. Every accepted frame gets exactly one call of its
// output handler, on the encoder's own thread: a status (0 = encoded) and the
// encoded sample, or none when the encoder produced nothing for the frame.
class VideoEncoderSession {
 public:
  using OutputHandler = std::function<void(std::int32_t status, const core::EncodedSample* sample)>;

  virtual ~VideoEncoderSession() = default;

  // Returns 0 when the frame was taken; then its handler will be called.
  virtual std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                                   OutputHandler handler) = 0;
  // Applies to the frames handed over after this call.
  virtual std::int32_t setAverageBitrate(std::int64_t bitsPerSecond) = 0;
  // Frames not yet encoded are dropped without their handler; no handler runs after this returns.
  virtual void invalidate() = 0;
};

}  // namespace kestrune
