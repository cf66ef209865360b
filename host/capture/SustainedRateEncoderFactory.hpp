#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/EncoderThroughputMeasuring.hpp"
#include "platform/VideoEncoderFactory.hpp"

namespace kestrune {

// The HEVC encoders here run in software and stand in for a hardware one, so
// "HEVC is available" has to mean "HEVC keeps up": a device that asks for HEVC
// must not get a slower, later picture than one that does not. Before an HEVC
// session opens, its size is measured once on this machine (remembered for
// the factory's life, like the frame-rate ceilings); when the measured rate
// falls short of the planned one the session is refused with cannotKeepUp and
// the capture run falls back to H.264 exactly as for any refused encoder. The
// stream description then names H.264, so the fallback is never silent.
// The measure is taken in prepare(), away from the main thread; a size that
// was not prepared is not offered, since measuring it while a session is made
// would hold the main thread for the whole calibration encode.
class SustainedRateEncoderFactory final : public VideoEncoderFactory {
 public:
  SustainedRateEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders,
                              std::shared_ptr<EncoderThroughputMeasuring> meter);

  void prepare(const std::vector<VideoEncoderSettings>& candidates, std::function<void()> ready) override;
  core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) override;

  // The remembered measure for a codec and size, when there is one.
  std::optional<double> measuredRate(core::VideoCodec codec, int width, int height) const;

 private:
  using Key = std::tuple<core::VideoCodec, int, int>;
  // Held apart from the factory so that a measure finishing after the factory
  // went finds nothing to update.
  struct Figures {
    std::map<Key, std::optional<double>> measured;
    // The callers waiting for a measure under way, by what is measured.
    std::map<Key, std::vector<std::function<void()>>> waiting;
  };

  bool isMeasured(const VideoEncoderSettings& settings) const;

  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<EncoderThroughputMeasuring> meter_;
  std::shared_ptr<Figures> figures_;
};

}  // namespace kestrune
