/*
 * Plays a screen-capture service whose streams a test can inspect and drive. makeStream gives the
 * caller a stream and keeps its state record in streams; both share that record, so it can still
 * be read after the stream is destroyed. Answers to content requests, unheld starts, stops and
 * exclusion updates go through the main queue, while frames and released starts run directly when
 * the test asks for them.
 */
#include "tests/support/fakes/FakeScreenCapturer.hpp"

namespace kestrune::test {

namespace {

class FakeScreenStream final : public ScreenStream {
 public:
  // The capturer's switches are copied here, so changing startError or holdStarts later affects
  // only streams made afterwards.
  FakeScreenStream(core::MainQueue& queue, std::shared_ptr<FakeStreamState> state,
                   const FakeScreenCapturer& owner)
      : queue_(queue),
        state_(std::move(state)),
        startError_(owner.startError),
        holdStarts_(owner.holdStarts),
        keepsStartCompletion_(owner.keepStartCompletions) {}
  ~FakeScreenStream() override { state_->destroyed = true; }

  void startCapture(Completion done) override {
    // Copied before done is moved away, so the completion and all it captured live as long as this
    // stream.
    if (keepsStartCompletion_) kept_ = done;
    if (holdStarts_) {
      state_->heldStarts.push_back(std::move(done));
      return;
    }
    auto failure = startError_;
    // Set ahead of the posted completion, so a frame can reach the sink before the caller hears
    // that the start succeeded.
    state_->started = !failure;
    queue_.post([done = std::move(done), failure] { done(failure); });
  }
  void stopCapture(Completion done) override {
    // Takes effect at once: frames delivered from here on are dropped, even while the completion
    // still waits in the queue.
    state_->stopped = true;
    queue_.post([done = std::move(done)] { done(std::nullopt); });
  }
  void updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) override {
    state_->excludedWindows = std::move(windows);
    ++state_->excludedUpdates;
    queue_.post([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  core::MainQueue& queue_;
  std::shared_ptr<FakeStreamState> state_;
  std::optional<PlatformError> startError_;
  bool holdStarts_;
  bool keepsStartCompletion_;
  Completion kept_;
};

}  // namespace

void FakeStreamState::deliver(ScreenFrame frame) const {
  if (started && !stopped && sink.onFrame) sink.onFrame(std::move(frame));
}

void FakeStreamState::deliverPicture(double pts, FrameStatus status) const {
  auto image = FrameImage::make(configuration.pixelFormat, configuration.width, configuration.height);
  deliver(ScreenFrame{status, pts, std::move(image)});
}

void FakeStreamState::releaseStart(std::optional<PlatformError> failure) {
  // The list is taken out first, so a completion that starts the stream again is held for the next
  // release and does not disturb this loop.
  auto held = std::move(heldStarts);
  heldStarts.clear();
  started = !failure;
  for (auto& done : held) done(failure);
}

void FakeScreenCapturer::shareableContent(ContentCompletion done) {
  ++contentRequests;
  // The answer is fixed at the time of the request; changing content afterwards does not alter one
  // already queued. A contentError takes precedence over the content.
  core::Expected<ShareableContent, PlatformError> result = content;
  if (contentError) result = core::Unexpected{*contentError};
  queue_.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

core::Expected<std::unique_ptr<ScreenStream>, PlatformError> FakeScreenCapturer::makeStream(
    const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
    std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) {
  // A refused stream leaves no entry in streams.
  if (makeStreamError) return core::Unexpected{*makeStreamError};
  auto state = std::make_shared<FakeStreamState>();
  state->display = display;
  state->configuration = configuration;
  state->excludedWindows = std::move(excludedWindows);
  state->sink = std::move(sink);
  streams.push_back(state);
  std::unique_ptr<ScreenStream> stream = std::make_unique<FakeScreenStream>(queue_, state, *this);
  return stream;
}

}  // namespace kestrune::test
