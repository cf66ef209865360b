#pragma once

#include <memory>
#include <string>

#include "core/runtime/MainQueue.hpp"
#include "platform/ScreenCapturer.hpp"
#include "platform/x11/ScreenStreamCounts.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Screen capture on an X server: RandR for the displays, a stream per display
// grabbing through shared memory on a thread with its own connection.
class X11ScreenCapturer final : public ScreenCapturer {
 public:
  // Empty name: $DISPLAY.
  X11ScreenCapturer(core::MainQueue& queue, std::string displayName);
  ~X11ScreenCapturer() override;

  void shareableContent(ContentCompletion done) override;
  core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
      const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
      std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) override;

  // What this capturer's streams did so far, all of them together.
  ScreenStreamCounts::Values counts() const { return counts_->read(); }

 private:
  X11Connection* connection();

  core::MainQueue& queue_;
  std::string displayName_;
  std::unique_ptr<X11Connection> connection_;
  std::shared_ptr<ScreenStreamCounts> counts_ = std::make_shared<ScreenStreamCounts>();
};

}  // namespace kestrune
