#pragma once

#include <chrono>

#include "platform/EncoderThroughputMeasuring.hpp"

namespace kestrune {

// Encodes a few frames of a moving scene with the same encoder, threads and
// frame-at-a-time pacing a capture run uses (one frame in, its access unit
// out, the next frame in), so the figure is the rate a run would reach.
// The measure is bounded in frames and in time: a slow encoder is known to be
// slow long before it finishes a long test.
class FFmpegEncoderThroughputMeter final : public EncoderThroughputMeasuring {
 public:
  explicit FFmpegEncoderThroughputMeter(int threads = 2, int frames = 10,
                                        std::chrono::milliseconds budget = std::chrono::milliseconds(1500))
      : threads_(threads), frames_(frames), budget_(budget) {}

  std::optional<double> framesPerSecond(const VideoEncoderSettings& settings) override;

 private:
  int threads_;
  int frames_;
  std::chrono::milliseconds budget_;
};

}  // namespace kestrune
