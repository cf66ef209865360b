/*
 * Lists displays and windows over a connection kept between calls, and hands each stream just the
 * display name, so a stream never uses that connection. A listing answers through the main queue.
 * A stream is returned directly and captures nothing until it is started.
 */
#include "platform/x11/X11ScreenCapturer.hpp"

#include "platform/x11/X11DisplayList.hpp"
#include "platform/x11/X11ScreenStream.hpp"

namespace kestrune {

X11ScreenCapturer::X11ScreenCapturer(core::MainQueue& queue, std::string displayName)
    : queue_(queue), displayName_(std::move(displayName)) {}

X11ScreenCapturer::~X11ScreenCapturer() = default;

X11Connection* X11ScreenCapturer::connection() {
  // A lost connection is replaced at the next call; the result is null when opening fails.
  if (connection_ && connection_->lost()) connection_.reset();
  if (!connection_) connection_ = X11Connection::open(displayName_);
  return connection_.get();
}

void X11ScreenCapturer::shareableContent(ContentCompletion done) {
  // Holds the failure until a connection is found, so having none needs no branch.
  core::Expected<ShareableContent, PlatformError> result =
      core::Unexpected{PlatformError{"Cannot open the X display"}};
  if (auto* x = connection()) {
    auto displays = readX11Displays(*x);
    if (displays) {
      ShareableContent content;
      content.displays = std::move(*displays);
      content.windows = readX11TopLevelWindows(*x);
      result = std::move(content);
    } else {
      result = core::Unexpected{displays.error()};
    }
  }
  // Both outcomes go this way; mutable lets the result be moved into done.
  queue_.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

core::Expected<std::unique_ptr<ScreenStream>, PlatformError> X11ScreenCapturer::makeStream(
    const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
    std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) {
  if (configuration.width <= 0 || configuration.height <= 0 || configuration.fps <= 0 || display.width <= 0 ||
      display.height <= 0) {
    return core::Unexpected{PlatformError{"Invalid stream configuration"}};
  }
  // The counts are shared with the stream, so they add up over all streams and outlive each.
  std::unique_ptr<ScreenStream> stream = std::make_unique<X11ScreenStream>(
      queue_, displayName_, display, configuration, std::move(excludedWindows), std::move(sink), counts_);
  return stream;
}

}  // namespace kestrune
