#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio/AudioPacket.hpp"
#include "host/audio/AudioEncoding.hpp"
#include "platform/AudioSampleBuffer.hpp"

namespace kestrune {

// Turns one buffer of captured system sound into the audio packets a session
// sends: one PCM16 packet, or the encoder's packets when the run has one.
// Buffers it cannot read exactly are dropped, never guessed at.
class SystemAudioPacketizer {
 public:
  static constexpr std::size_t maximumFrames = 4096;

  static std::vector<core::AudioPacket> packetize(const AudioSampleBuffer& buffer, std::uint32_t generation,
                                                  AudioEncoding* encoder);
  // Interleaved little-endian 16-bit stereo, 4 bytes a frame; nothing for a
  // buffer of another format or layout, or with a non-finite sample.
  static std::optional<core::Bytes> convertToPCM16(const AudioSampleBuffer& buffer);
};

}  // namespace kestrune
