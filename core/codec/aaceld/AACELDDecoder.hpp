#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audio/AudioCodecError.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace kestrune::core {

// Turns one AAC-ELD packet (48 kHz stereo, 480 frames) back into interleaved little-endian
// 16-bit PCM, through libavcodec's floating-point AAC decoder. Calls are serialised, so any
// thread may use it.
class AACELDDecoder {
 public:
  static constexpr int framesPerPacket = 480;
  static constexpr std::size_t outputBufferBytes = 4096;
  static constexpr std::size_t maximumPacketBytes = 4096;
  // AudioSpecificConfig: ER AAC-ELD, 48 kHz, two channels, 480-sample frames, no SBR, no
  // error-resilience tools. The encoder writes exactly this stream.
  static constexpr std::array<std::uint8_t, 4> audioSpecificConfig = {0xF8, 0xE6, 0x50, 0x00};

  static Expected<std::unique_ptr<AACELDDecoder>, AudioCodecError> create();
  ~AACELDDecoder();
  AACELDDecoder(const AACELDDecoder&) = delete;
  AACELDDecoder& operator=(const AACELDDecoder&) = delete;

  // No result for an empty packet, one above 4096 bytes or one the decoder rejects.
  std::optional<Bytes> decode(ByteView packet);
  void reset();

 private:
  AACELDDecoder() = default;

  std::mutex lock_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::array<std::uint8_t, outputBufferBytes> outputBuffer_{};
};

}  // namespace kestrune::core
