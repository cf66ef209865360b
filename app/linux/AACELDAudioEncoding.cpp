/*
 * Creates the AAC-ELD encoder at the fixed capture bitrate, turning a failed creation into null.
 */
#include "app/linux/AACELDAudioEncoding.hpp"

namespace kestrune {

std::unique_ptr<AudioEncoding> AACELDAudioEncoding::makeForCapture() {
  auto encoder = core::AACELDEncoder::create(captureBitrate);
  if (!encoder) return nullptr;
  return std::make_unique<AACELDAudioEncoding>(std::move(encoder.value()));
}

}  // namespace kestrune
