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
  // Settles a rate change, on the encoder's own thread: 0 and the average rate
  // now in force, or the encoder's status when the change failed (the rate in
  // force stays).
  using RateHandler = std::function<void(std::int32_t status, std::int64_t bitsPerSecond)>;

  virtual ~VideoEncoderSession() = default;

  // Returns 0 when the frame was taken; then its handler will be called.
  virtual std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                                   OutputHandler handler) = 0;
  // Asks for a new average rate. A non-zero return refuses it at once; after 0
  // the handler runs exactly once (unless invalidate() comes first), when the
  // rate is in force or the change failed. An encoder may hold a change back
  // to keep keyframes few; a later request then replaces it, and the handler
  // of the replaced one reports the rate that took its place.
  virtual std::int32_t setAverageBitrate(std::int64_t bitsPerSecond, RateHandler settled) = 0;
  // Frames not yet encoded are dropped without their handler; no handler runs after this returns.
  virtual void invalidate() = 0;
};

}  // namespace kestrune
