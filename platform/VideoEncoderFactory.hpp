#pragma once

#include <cstdint>
#include <memory>

#include "core/base/Expected.hpp"
#include "platform/VideoEncoderSession.hpp"
#include "platform/VideoEncoderSettings.hpp"

namespace kestrune {

// Makes encoder sessions; a refusal carries the encoder's status.
class VideoEncoderFactory {
 public:
  // The refusals that mean "these settings, not this codec": a lower frame rate may pass.
  static constexpr std::int32_t parameterRejected = -22;     // EINVAL
  static constexpr std::int32_t propertyReadOnly = -30;      // EROFS
  static constexpr std::int32_t propertyNotSupported = -38;  // ENOSYS

  virtual ~VideoEncoderFactory() = default;

  virtual core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) = 0;
};

}  // namespace kestrune
