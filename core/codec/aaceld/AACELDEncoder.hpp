#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/audio/AudioCodecError.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/codec/aaceld/AACELDFilterbank.hpp"
#include "core/codec/aaceld/AACELDFrameCoder.hpp"

namespace kestrune::core {

// Turns 48 kHz stereo 16-bit PCM (interleaved, little-endian, left first) into AAC-ELD packets
// of 480 frames each, readable by any decoder configured with
// `AACELDDecoder::audioSpecificConfig`. Calls are serialised, so any thread may use it.
class AACELDEncoder {
 public:
  static constexpr std::uint32_t minimumBitrate = 24'000;
  static constexpr std::uint32_t maximumBitrate = 256'000;
  static constexpr std::size_t maximumPendingBytes = 262'144;
  static constexpr std::size_t maximumOutputPacketSize = 1024;
  // Samples between an input frame and the same frame in the decoder's output.
  static constexpr int delayFrames = aaceld::AACELDFilterbank::kDelaySamples;

  static Expected<std::unique_ptr<AACELDEncoder>, AudioCodecError> create(std::uint32_t bitrate);

  std::uint32_t bitrate() const { return bitrate_; }
  int framesPerPacket() const { return aaceld::kFrameLength; }
  std::size_t pcmBytesPerPacket() const { return static_cast<std::size_t>(framesPerPacket()) * 4; }
  std::size_t pendingByteCount();

  // Never fails; returns the packets completed by this input, possibly none. Past
  // `maximumPendingBytes` the oldest whole frames are dropped rather than delayed.
  std::vector<Bytes> encode(ByteView pcm);
  // Drops pending PCM and the filterbank's history.
  void reset();

 private:
  AACELDEncoder(std::uint32_t bitrate, std::unique_ptr<aaceld::AACELDFilterbank> left,
                std::unique_ptr<aaceld::AACELDFilterbank> right);
  Bytes encodePacket(const std::uint8_t* pcm);

  const std::uint32_t bitrate_;
  const int bitsPerPacket_;
  std::mutex lock_;
  Bytes pendingPCM_;
  std::unique_ptr<aaceld::AACELDFilterbank> filterbanks_[2];
  aaceld::AACELDFrameCoder coder_;
  // Bits left unused by earlier packets that a busier packet may spend, at most one packet's.
  int reservoirBits_ = 0;
  // Scratch of one packet, reused across calls.
  float samples_[2][aaceld::kFrameLength]{};
  aaceld::AACELDFrameCoder::Spectrum spectra_[2]{};
  std::uint8_t output_[maximumOutputPacketSize]{};
};

}  // namespace kestrune::core
