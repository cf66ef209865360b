/*
 * Plays a video encoder whose output the test produces by hand. The factory logs each settings
 * attempt and, if it accepts, returns a session and keeps the state record they share. Frames
 * given to the session wait in calls until complete() runs their handler, for which fakeSample can
 * build a sample.
 */
#include "tests/support/fakes/FakeVideoEncoder.hpp"

namespace kestrune::test {

namespace {

class FakeSession final : public VideoEncoderSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeEncoderState> state) : state_(std::move(state)) {}

  std::int32_t encodeFrame(std::shared_ptr<const FrameImage> image, double pts, bool forceKeyframe,
                           OutputHandler handler) override {
    // A non-zero status refuses the frame: it is not recorded, and its handler is dropped without
    // being called.
    if (state_->encodeStatus != 0) return state_->encodeStatus;
    state_->calls.push_back({std::move(image), pts, forceKeyframe, std::move(handler)});
    return 0;
  }
  std::int32_t setAverageBitrate(std::int64_t bitsPerSecond, RateHandler settled) override {
    // A refused rate is not recorded either, and settled is never run for it.
    if (state_->bitrateStatus != 0) return state_->bitrateStatus;
    state_->bitrates.push_back(bitsPerSecond);
    if (state_->settleRatesAtOnce) {
      // Runs inside the call, so the caller must cope with the rate being settled before
      // setAverageBitrate returns.
      settled(0, bitsPerSecond);
    } else {
      state_->rateHandlers.push_back(std::move(settled));
    }
    return 0;
  }
  void invalidate() override { state_->invalidated = true; }

 private:
  std::shared_ptr<FakeEncoderState> state_;
};

}  // namespace

void FakeEncoderState::complete(std::size_t index, std::int32_t status,
                                const core::EncodedSample* sample) const {
  // Completed calls stay in the list, so indexes do not shift and calls can be completed in
  // whatever order the test picks. An index past the end throws std::out_of_range.
  calls.at(index).handler(status, sample);
}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> FakeVideoEncoderFactory::makeSession(
    const VideoEncoderSettings& settings) {
  attempts.push_back(settings);
  if (decide) {
    // Refused settings stay in attempts but add nothing to sessions, so the two lists can differ
    // in length.
    if (const auto status = decide(settings); status != 0) return core::Unexpected{status};
  }
  auto state = std::make_shared<FakeEncoderState>();
  state->settings = settings;
  sessions.push_back(state);
  std::unique_ptr<VideoEncoderSession> session = std::make_unique<FakeSession>(state);
  return session;
}

}  // namespace kestrune::test

namespace kestrune::test {

core::EncodedSample fakeSample(core::VideoCodec codec, bool keyframe, std::uint8_t marker) {
  const bool h264 = codec == core::VideoCodec::h264;
  core::Bytes unit = h264 ? core::Bytes{static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88, 0x84}
                          : core::Bytes{static_cast<std::uint8_t>(keyframe ? 0x26 : 0x02), 0x01, 0xaf};
  core::EncodedSample sample;
  // The unit is preceded by its length in four big-endian bytes: three bytes of unit give 00 00 00
  // 03 and then the unit, seven bytes in all.
  core::appendUInt32BigEndian(sample.data, static_cast<std::uint32_t>(unit.size()));
  core::appendRawBytes(sample.data, unit);
  sample.pts = 1.0;
  sample.keyframe = keyframe;
  if (keyframe) {
    if (h264) {
      // The marker ends each parameter set, so two keyframes built with different markers carry
      // different sets, and equal markers give equal ones.
      sample.parameterSets = {{0x67, 0x42, 0xc0, 0x28, marker}, {0x68, 0xce, marker}};
    } else {
      sample.parameterSets = {
          {0x40, 0x01, 0x0c, marker}, {0x42, 0x01, 0x01, marker}, {0x44, 0x01, 0xc1, marker}};
    }
  }
  return sample;
}

}  // namespace kestrune::test
