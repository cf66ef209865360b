/*
 * Lists the desktop's monitors and makes a capture stream for one of them. Listing runs as a job
 * on a separate thread and its answer returns through the main queue's gate, while making a stream
 * runs on the caller's thread and looks the monitor up in what the desktop already knows.
 */
#include "platform/mutter/MutterScreenCapturer.hpp"

#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenStream.hpp"

namespace kestrune {

MutterScreenCapturer::MutterScreenCapturer(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop,
                                           const core::ThreadStarter& starter)
    : queue_(queue),
      gate_(queue.gate()),
      desktop_(std::move(desktop)),
      questions_(std::make_unique<core::JobThread>(starter)) {}

MutterScreenCapturer::~MutterScreenCapturer() {
  // A question under way ends within its bound; those still waiting are answered as failed.
  questions_.reset();
}

void MutterScreenCapturer::shareableContent(ContentCompletion done) {
  // Shared because the job carries two closures, one for running and one for failing, and either
  // may have to deliver the answer.
  auto completion = std::make_shared<ContentCompletion>(std::move(done));
  // The closures hold the desktop and the gate themselves and never the capturer.
  questions_->post(
      {[desktop = desktop_, gate = gate_, completion] {
         core::Expected<ShareableContent, PlatformError> result = core::Unexpected{PlatformError{}};
         auto monitors = desktop->monitors();
         if (monitors) {
           ShareableContent content;
           for (const auto& monitor : *monitors) content.displays.push_back(monitor.display);
           result = std::move(content);
         } else {
           result = core::Unexpected{monitors.error()};
         }
         gate->post([completion, result = std::move(result)]() mutable { (*completion)(std::move(result)); });
       },
       [gate = gate_, completion] {
         gate->post([completion] {
           (*completion)(core::Unexpected{PlatformError{"The desktop's monitors could not be asked for"}});
         });
       }});
}

core::Expected<std::unique_ptr<ScreenStream>, PlatformError> MutterScreenCapturer::makeStream(
    const CaptureDisplay& display, const ScreenStreamConfiguration& configuration, std::set<std::uint32_t>,
    ScreenStreamSink sink) {
  // The stream divides by fps for its frame interval, so zero must not get through.
  if (configuration.width <= 0 || configuration.height <= 0 || configuration.fps <= 0) {
    return core::Unexpected{PlatformError{"Invalid stream configuration"}};
  }
  // The monitors were asked for just before (a capture lists them first); only
  // a monitor not heard of yet is asked for here.
  auto known = desktop_->knownMonitor(display.id);
  if (!known) {
    // This blocks the caller until the desktop answers. The list is checked only for an error; the
    // monitor is then looked up again by id.
    auto monitors = desktop_->monitors();
    if (!monitors) return core::Unexpected{monitors.error()};
    known = desktop_->knownMonitor(display.id);
  }
  if (!known) return core::Unexpected{PlatformError{"The display is not connected"}};
  // Only the id is taken from the caller's display; connector and geometry come from the desktop's
  // latest knowledge.
  std::unique_ptr<ScreenStream> stream = std::make_unique<MutterScreenStream>(
      queue_, desktop_, known->connector, known->display, configuration, std::move(sink));
  return stream;
}

}  // namespace kestrune
