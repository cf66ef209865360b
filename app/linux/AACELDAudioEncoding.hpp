#pragma once

#include <cstdint>
#include <memory>

#include "core/codec/aaceld/AACELDEncoder.hpp"
#include "host/audio/AudioEncoding.hpp"

namespace kestrune {

// A capture run's sound encoder: AAC-ELD through the shared codec.
class AACELDAudioEncoding final : public AudioEncoding {
 public:
  static constexpr std::uint32_t captureBitrate = 64'000;

  // The encoder a run sends AAC-ELD with; null when it cannot be made, and the
  // run then sends PCM16.
  static std::unique_ptr<AudioEncoding> makeForCapture();

  explicit AACELDAudioEncoding(std::unique_ptr<core::AACELDEncoder> encoder) : encoder_(std::move(encoder)) {}

  std::vector<core::Bytes> encode(core::ByteView pcm) override { return encoder_->encode(pcm); }

 private:
  std::unique_ptr<core::AACELDEncoder> encoder_;
};

}  // namespace kestrune
