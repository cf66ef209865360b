#include "platform/mutter/MutterScreenCapturer.hpp"

#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenStream.hpp"

namespace kestrune {

MutterScreenCapturer::MutterScreenCapturer(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop)
    : queue_(queue), desktop_(std::move(desktop)) {}

void MutterScreenCapturer::shareableContent(ContentCompletion done) {
  core::Expected<ShareableContent, PlatformError> result = core::Unexpected{PlatformError{}};
  auto monitors = desktop_->monitors();
  if (monitors) {
    ShareableContent content;
    for (const auto& monitor : *monitors) content.displays.push_back(monitor.display);
    result = std::move(content);
  } else {
    result = core::Unexpected{monitors.error()};
  }
  queue_.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

core::Expected<std::unique_ptr<ScreenStream>, PlatformError> MutterScreenCapturer::makeStream(
    const CaptureDisplay& display, const ScreenStreamConfiguration& configuration, std::set<std::uint32_t>,
    ScreenStreamSink sink) {
  if (configuration.width <= 0 || configuration.height <= 0 || configuration.fps <= 0) {
    return core::Unexpected{PlatformError{"Invalid stream configuration"}};
  }
  auto monitors = desktop_->monitors();
  if (!monitors) return core::Unexpected{monitors.error()};
  for (const auto& monitor : *monitors) {
    if (monitor.display.id != display.id) continue;
    std::unique_ptr<ScreenStream> stream = std::make_unique<MutterScreenStream>(
        queue_, desktop_, monitor.connector, monitor.display, configuration, std::move(sink));
    return stream;
  }
  return core::Unexpected{PlatformError{"The display is not connected"}};
}

}  // namespace kestrune
