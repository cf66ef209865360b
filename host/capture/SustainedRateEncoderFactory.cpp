#include "host/capture/SustainedRateEncoderFactory.hpp"

#include <utility>

namespace kestrune {

SustainedRateEncoderFactory::SustainedRateEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders,
                                                         std::shared_ptr<EncoderThroughputMeasuring> meter)
    : encoders_(std::move(encoders)), meter_(std::move(meter)) {}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> SustainedRateEncoderFactory::makeSession(
    const VideoEncoderSettings& settings) {
  if (settings.codec != core::VideoCodec::h264 && meter_) {
    const Key key{settings.codec, settings.width, settings.height};
    auto found = measured_.find(key);
    if (found == measured_.end()) found = measured_.emplace(key, meter_->framesPerSecond(settings)).first;
    // No figure means the encoder did not open for the measure: the session
    // below fails the same way and reports the encoder's own status.
    if (found->second && *found->second < settings.fps) return core::Unexpected{cannotKeepUp};
  }
  return encoders_->makeSession(settings);
}

std::optional<double> SustainedRateEncoderFactory::measuredRate(core::VideoCodec codec, int width,
                                                                int height) const {
  const auto found = measured_.find(Key{codec, width, height});
  if (found == measured_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kestrune
