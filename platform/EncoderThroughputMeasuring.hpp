#pragma once

#include <functional>
#include <optional>

#include "platform/VideoEncoderSettings.hpp"

namespace kestrune {

// How many frames a second this machine's encoder turns out for the settings,
// measured on a short encode of moving content. None when the encoder cannot
// be opened with them (making the real session then reports why). The encode
// takes up to a second or two, so it runs away from the main thread.
class EncoderThroughputMeasuring {
 public:
  using Completion = std::function<void(std::optional<double> framesPerSecond)>;

  virtual ~EncoderThroughputMeasuring() = default;
  // done runs on the main queue, unless the measurer goes first.
  virtual void measure(const VideoEncoderSettings& settings, Completion done) = 0;
};

}  // namespace kestrune
