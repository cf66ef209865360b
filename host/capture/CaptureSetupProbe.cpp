/*
 * Checks access first, then opens a 160 by 90 stream on the first listed display and reports ready
 * once a usable frame arrives. A stopped stream, a failed start or the time-out leads to
 * relaunchRequired instead. These events all meet in ProbeRun::resolve, which lets only the first
 * one count and answers the caller after the stream's stop completes.
 */
#include "host/capture/CaptureSetupProbe.hpp"

#include <optional>
#include <utility>

namespace kestrune {

namespace {

// One probe run: the first of frame, stream stop, start failure or time-out decides.
struct ProbeRun {
  std::function<void(ScreenCaptureProbeState)> done;
  std::unique_ptr<ScreenStream> stream;
  core::TimerHandle timeout;
  bool resolved = false;

  static void resolve(const std::shared_ptr<ProbeRun>& run, bool frameArrived) {
    if (run->resolved) return;
    run->resolved = true;
    run->timeout.cancel();
    auto answer = frameArrived
                      ? ScreenCaptureProbeState::ready()
                      : ScreenCaptureProbeState::relaunchRequired(CaptureSetupProbe::relaunchMessage);
    // The stream is kept until its stop completes; a stop failure changes nothing.
    run->stream->stopCapture([run, answer](std::optional<PlatformError>) {
      auto done = std::exchange(run->done, nullptr);
      run->stream.reset();
      if (done) done(answer);
    });
  }
};

}  // namespace

CaptureSetupProbe::CaptureSetupProbe(core::MainQueue& queue, std::shared_ptr<ScreenCaptureAccess> access,
                                     std::shared_ptr<ScreenCapturer> capturer)
    : queue_(queue), access_(std::move(access)), capturer_(std::move(capturer)) {}

void CaptureSetupProbe::probe(std::function<void(ScreenCaptureProbeState)> done) {
  if (!access_->preflight()) return done(ScreenCaptureProbeState::notGranted());
  capturer_->shareableContent([this, done = std::move(done)](
                                  core::Expected<ShareableContent, PlatformError> content) mutable {
    const auto relaunch = ScreenCaptureProbeState::relaunchRequired(relaunchMessage);
    if (!content || content->displays.empty()) return done(relaunch);

    ScreenStreamConfiguration configuration;
    configuration.width = 160;
    configuration.height = 90;
    configuration.pixelFormat = FramePixelFormat::i420;
    configuration.fps = 15;
    configuration.queueDepth = 1;
    configuration.showsCursor = false;
    configuration.capturesAudio = false;

    auto run = std::make_shared<ProbeRun>();
    run->done = std::move(done);
    // The sink goes to the stream, which the run owns, so holding the run strongly here could keep
    // both alive in a cycle.
    std::weak_ptr<ProbeRun> weak = run;
    ScreenStreamSink sink;
    sink.onFrame = [weak](ScreenFrame frame) {
      auto run = weak.lock();
      // Other frames are passed over and the wait goes on, so a stream that sends only those ends
      // in the time-out.
      if (!run || !frame.image) return;
      if (frame.status == FrameStatus::complete || frame.status == FrameStatus::started)
        ProbeRun::resolve(run, true);
    };
    sink.onStopped = [weak](std::string) {
      if (auto run = weak.lock()) ProbeRun::resolve(run, false);
    };
    auto stream = capturer_->makeStream(content->displays.front(), configuration, {}, std::move(sink));
    // With no stream there is nothing to stop, so this answers directly; resolve would dereference
    // the null stream.
    if (!stream) {
      auto finish = std::exchange(run->done, nullptr);
      return finish(relaunch);
    }
    // Stored before the timer and startCapture are set going, because both can lead to resolve,
    // which needs the stream.
    run->stream = std::move(*stream);
    // The timer's strong pointer keeps the run alive during the wait, as the sink holds only a
    // weak one.
    run->timeout = queue_.postAfter(core::seconds(timeoutSeconds), [run] { ProbeRun::resolve(run, false); });
    run->stream->startCapture([run](std::optional<PlatformError> failure) {
      if (failure) ProbeRun::resolve(run, false);
    });
  });
}

}  // namespace kestrune
