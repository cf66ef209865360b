#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/EncoderThroughputMeasuring.hpp"

namespace kestrune::test {

// Answers every measure with the rate the test set, at once or, when told to
// hold, when the test calls answerHeld(); keeps what was measured.
class FakeThroughputMeter final : public EncoderThroughputMeasuring {
 public:
  explicit FakeThroughputMeter(std::optional<double> rate, bool holds = false) : rate(rate), holds(holds) {}

  void measure(const VideoEncoderSettings& settings, Completion done) override {
    measured.push_back(settings);
    if (holds) {
      held.push_back(std::move(done));
    } else {
      done(rate);
    }
  }

  void answerHeld() {
    auto answering = std::exchange(held, {});
    for (auto& done : answering) done(rate);
  }

  std::optional<double> rate;
  bool holds = false;
  std::vector<VideoEncoderSettings> measured;
  std::vector<Completion> held;
};

}  // namespace kestrune::test
