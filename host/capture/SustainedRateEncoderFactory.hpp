#pragma once

#include <map>
#include <memory>
#include <tuple>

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
class SustainedRateEncoderFactory final : public VideoEncoderFactory {
 public:
  SustainedRateEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders,
                              std::shared_ptr<EncoderThroughputMeasuring> meter);

  core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) override;

  // The remembered measure for a codec and size, when there is one.
  std::optional<double> measuredRate(core::VideoCodec codec, int width, int height) const;

 private:
  using Key = std::tuple<core::VideoCodec, int, int>;

  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<EncoderThroughputMeasuring> meter_;
  std::map<Key, std::optional<double>> measured_;
};

}  // namespace kestrune
