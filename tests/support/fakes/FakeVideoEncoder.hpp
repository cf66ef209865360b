#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/video/EncodedSample.hpp"
#include "platform/VideoEncoderFactory.hpp"

namespace kestrune::test {

// What a test sees of one encoder session.
struct FakeEncoderState {
  struct Call {
    std::shared_ptr<const FrameImage> image;
    double pts = 0;
    bool forceKeyframe = false;
    VideoEncoderSession::OutputHandler handler;
  };

  VideoEncoderSettings settings;
  std::vector<Call> calls;
  std::vector<std::int64_t> bitrates;
  // Rate changes are settled as soon as they are asked for, unless a test
  // settles them itself through these handlers.
  bool settleRatesAtOnce = true;
  std::vector<VideoEncoderSession::RateHandler> rateHandlers;
  bool invalidated = false;
  std::int32_t encodeStatus = 0;
  std::int32_t bitrateStatus = 0;

  // Runs the output handler of encode call `index` as the encoder thread would.
  void complete(std::size_t index, std::int32_t status, const core::EncodedSample* sample) const;
};

// Builds encoder output: a keyframe carries the parameter sets, a delta frame none.
core::EncodedSample fakeSample(core::VideoCodec codec, bool keyframe, std::uint8_t marker = 1);

class FakeVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  // Returns 0 to accept the settings, else the refusal status.
  std::function<std::int32_t(const VideoEncoderSettings&)> decide;
  std::vector<VideoEncoderSettings> attempts;
  std::vector<std::shared_ptr<FakeEncoderState>> sessions;

  core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) override;
};

}  // namespace kestrune::test
