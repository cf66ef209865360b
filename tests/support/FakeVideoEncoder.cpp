/*
 * Hands out in-memory encoder sessions and keeps what their user asked of them. The factory and
 * each session share one FakeEncoderState, so a test can read the calls and inject error statuses
 * even after the session is gone. No output comes by itself: each handler waits in `calls` until
 * complete() runs it.
 */
#include "tests/support/FakeVideoEncoder.hpp"

namespace kestrune::test {

namespace {

class FakeSession final : public VideoEncoderSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeEncoderState> state) : state_(std::move(state)) {}

  std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                           OutputHandler handler) override {
    // A refused frame is not recorded, and its handler is dropped without being run.
    if (state_->encodeStatus != 0) return state_->encodeStatus;
    state_->calls.push_back({std::move(image), pts, forceKeyframe, std::move(handler)});
    return 0;
  }
  std::int32_t setAverageBitrate(std::int64_t bitsPerSecond) override {
    if (state_->bitrateStatus != 0) return state_->bitrateStatus;
    state_->bitrates.push_back(bitsPerSecond);
    return 0;
  }
  void invalidate() override { state_->invalidated = true; }

 private:
  std::shared_ptr<FakeEncoderState> state_;
};

}  // namespace

void FakeEncoderState::complete(std::size_t index, std::int32_t status, const core::EncodedSample* sample) const {
  calls.at(index).handler(status, sample);
}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> FakeVideoEncoderFactory::makeSession(
    const VideoEncoderSettings& settings) {
  // Recorded before the decision, so a refused attempt shows up here but adds nothing to
  // `sessions`.
  attempts.push_back(settings);
  if (decide) {
    if (const auto status = decide(settings); status != 0) return core::Unexpected{status};
  }
  auto state = std::make_shared<FakeEncoderState>();
  state->settings = settings;
  sessions.push_back(state);
  std::unique_ptr<VideoEncoderSession> session = std::make_unique<FakeSession>(state);
  return session;
}

}  // namespace kestrune::test
