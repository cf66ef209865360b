#pragma once

#include <optional>
#include <vector>

#include "platform/EncoderThroughputMeasuring.hpp"

namespace kestrune::test {

// Answers every measure with the rate the test set, and keeps what was measured.
class FakeThroughputMeter final : public EncoderThroughputMeasuring {
 public:
  explicit FakeThroughputMeter(std::optional<double> rate) : rate(rate) {}

  std::optional<double> framesPerSecond(const VideoEncoderSettings& settings) override {
    measured.push_back(settings);
    return rate;
  }

  std::optional<double> rate;
  std::vector<VideoEncoderSettings> measured;
};

}  // namespace kestrune::test
