#pragma once

#include <memory>

#include "core/runtime/JobThread.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/ScreenCapturer.hpp"

namespace kestrune {

class MutterDesktop;

// Screen capture on a GNOME Wayland desktop: the compositor's display
// configuration lists the monitors, a stream per monitor records it through a
// remote-desktop session. Windows are not listed: nothing of ours is drawn
// that would have to be left out. The compositor is asked for its monitors on
// a thread of the capturer's own, so a compositor busy drawing (after a
// rotation, say) never holds up the caller; a stream is made for a monitor
// as the last answer described it.
class MutterScreenCapturer final : public ScreenCapturer {
 public:
  MutterScreenCapturer(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop,
                       const core::ThreadStarter& starter = {});
  ~MutterScreenCapturer() override;

  void shareableContent(ContentCompletion done) override;
  core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
      const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
      std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) override;

 private:
  core::MainQueue& queue_;
  std::shared_ptr<core::MainQueueGate> gate_;
  std::shared_ptr<MutterDesktop> desktop_;
  std::unique_ptr<core::JobThread> questions_;
};

}  // namespace kestrune
