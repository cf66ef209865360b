#pragma once

#include <memory>

#include "core/runtime/MainQueue.hpp"
#include "platform/ScreenCapturer.hpp"

namespace kestrune {

class MutterDesktop;

// Screen capture on a GNOME Wayland desktop: the compositor's display
// configuration lists the monitors, a stream per monitor records it through a
// remote-desktop session. Windows are not listed: nothing of ours is drawn
// that would have to be left out.
class MutterScreenCapturer final : public ScreenCapturer {
 public:
  MutterScreenCapturer(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop);

  void shareableContent(ContentCompletion done) override;
  core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
      const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
      std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) override;

 private:
  core::MainQueue& queue_;
  std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace kestrune
