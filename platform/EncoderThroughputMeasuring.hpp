#pragma once

#include <optional>

#include "platform/VideoEncoderSettings.hpp"

namespace kestrune {

// How many frames a second this machine's encoder turns out for the settings,
// measured on a short encode of moving content. None when the encoder cannot
// be opened with them (making the real session then reports why).
class EncoderThroughputMeasuring {
 public:
  virtual ~EncoderThroughputMeasuring() = default;
  virtual std::optional<double> framesPerSecond(const VideoEncoderSettings& settings) = 0;
};

}  // namespace kestrune
