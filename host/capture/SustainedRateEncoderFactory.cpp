/*
 * Lets a session of a codec other than H.264 open only when its measured encoding rate reaches the
 * planned frame rate. prepare() has the meter measure each codec and size it does not know yet and
 * keeps the answers in the shared Figures; makeSession() compares the kept rate with the settings
 * and either refuses or passes them to the wrapped factory. prepare() therefore has to finish
 * before makeSession() can accept such a size. Figures has no lock, so the meter's callbacks must
 * not overlap with calls on the factory. Without a meter all settings pass straight through.
 */
#include "host/capture/SustainedRateEncoderFactory.hpp"

#include <set>
#include <utility>

namespace kestrune {

SustainedRateEncoderFactory::SustainedRateEncoderFactory(std::shared_ptr<VideoEncoderFactory> encoders,
                                                         std::shared_ptr<EncoderThroughputMeasuring> meter)
    : encoders_(std::move(encoders)), meter_(std::move(meter)), figures_(std::make_shared<Figures>()) {}

bool SustainedRateEncoderFactory::isMeasured(const VideoEncoderSettings& settings) const {
  return settings.codec == core::VideoCodec::h264 || !meter_ ||
         figures_->measured.contains(Key{settings.codec, settings.width, settings.height});
}

void SustainedRateEncoderFactory::prepare(const std::vector<VideoEncoderSettings>& candidates,
                                          std::function<void()> ready) {
  std::vector<VideoEncoderSettings> unknown;
  // The frame rate is not part of the key: one size planned at 30 and at 60 fps is measured once
  // and counts once in `remaining`.
  std::set<Key> keys;
  for (const auto& settings : candidates) {
    if (!isMeasured(settings) && keys.insert(Key{settings.codec, settings.width, settings.height}).second)
      unknown.push_back(settings);
  }
  if (unknown.empty()) return ready();

  // Ready once every measure this caller needs is in, its own or one that an
  // earlier caller started.
  auto remaining = std::make_shared<std::size_t>(unknown.size());
  auto shared = std::make_shared<std::function<void()>>(std::move(ready));
  auto arrived = [remaining, shared] {
    if (--*remaining == 0) (*shared)();
  };
  for (const auto& settings : unknown) {
    const Key key{settings.codec, settings.width, settings.height};
    auto& waiters = figures_->waiting[key];
    waiters.push_back(arrived);
    // Only the first caller for a key starts the measure. `waiters` is not used after measure(),
    // since a callback made at once erases the entry it refers to.
    if (waiters.size() > 1) continue;
    meter_->measure(settings, [weak = std::weak_ptr<Figures>(figures_), key](std::optional<double> rate) {
      const auto figures = weak.lock();
      if (!figures) return;
      // An empty rate is stored too, so a size whose encoder did not open counts as measured and
      // is not tried again.
      figures->measured[key] = rate;
      auto found = figures->waiting.find(key);
      if (found == figures->waiting.end()) return;
      // The list is taken out of the map before the calls, because a waiter may enter prepare()
      // again and change the map.
      auto waiters = std::move(found->second);
      figures->waiting.erase(found);
      for (const auto& waiter : waiters) waiter();
    });
  }
}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> SustainedRateEncoderFactory::makeSession(
    const VideoEncoderSettings& settings) {
  if (settings.codec != core::VideoCodec::h264 && meter_) {
    const auto found = figures_->measured.find(Key{settings.codec, settings.width, settings.height});
    if (found == figures_->measured.end()) return core::Unexpected{cannotKeepUp};
    // No figure means the encoder did not open for the measure: the session
    // below fails the same way and reports the encoder's own status.
    if (found->second && *found->second < settings.fps) return core::Unexpected{cannotKeepUp};
  }
  return encoders_->makeSession(settings);
}

std::optional<double> SustainedRateEncoderFactory::measuredRate(core::VideoCodec codec, int width,
                                                                int height) const {
  const auto found = figures_->measured.find(Key{codec, width, height});
  if (found == figures_->measured.end()) return std::nullopt;
  return found->second;
}

}  // namespace kestrune
