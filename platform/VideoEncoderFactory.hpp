#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/VideoEncoderSession.hpp"
#include "platform/VideoEncoderSettings.hpp"

namespace kestrune {

// Makes encoder sessions; a refusal carries the encoder's status.
class VideoEncoderFactory {
 public:
  // The refusals that mean "not at this frame rate": a lower rate may pass.
  // They lie outside the errno range and libavcodec's tags on purpose: an
  // encoder's EINVAL says that some setting was wrong, not that the rate was,
  // and must not send the capture down its frame-rate ladder.
  static constexpr std::int32_t parameterRejected = -100'001;
  static constexpr std::int32_t propertyReadOnly = -100'002;
  static constexpr std::int32_t propertyNotSupported = -100'003;
  // The encoder works but cannot keep up with the planned frame rate on this
  // machine: not a frame-rate refusal, so the run moves on to the next codec.
  static constexpr std::int32_t cannotKeepUp = -100'004;

  virtual ~VideoEncoderFactory() = default;

  // Gets ready to make sessions with any of these settings (a software
  // encoder's calibration, say) without holding the main thread; ready runs on
  // the main queue, or at once when there is nothing to get ready.
  virtual void prepare(const std::vector<VideoEncoderSettings>& candidates, std::function<void()> ready) {
    static_cast<void>(candidates);
    ready();
  }

  virtual core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) = 0;
};

}  // namespace kestrune
