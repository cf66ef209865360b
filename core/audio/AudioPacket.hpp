#pragma once

#include <cstddef>
#include <cstdint>

#include "core/audio/AudioCodec.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// One piece of encoded sound: PCM16 stereo frames or one AAC-ELD frame.
struct AudioPacket {
  std::uint32_t generation = 0;
  Bytes samples;
  AudioCodec codec = AudioCodec::pcm16;

  static constexpr std::size_t pcm16HeaderBytes = 4;
  static constexpr std::size_t codecByteHeaderBytes = 5;
  static constexpr std::size_t maximumPCM16SampleBytes = 16'384;
  static constexpr std::size_t maximumAACELDSampleBytes = 4'096;
  static constexpr std::size_t maximumPCM16PacketBytes = pcm16HeaderBytes + maximumPCM16SampleBytes;
  static constexpr std::size_t maximumAACELDPacketBytes = codecByteHeaderBytes + maximumAACELDSampleBytes;

  static bool isValidSamples(ByteView samples, AudioCodec codec);

  // generation + samples: the payload of a PCM16 audio frame.
  static Bytes encodePCM16(std::uint32_t generation, ByteView samples);
  // generation + codec byte (0 pcm16, 1 aacELD) + samples.
  static Bytes encodeWithCodecByte(std::uint32_t generation, ByteView samples, AudioCodec codec);

  static Expected<AudioPacket, ConnectError> decodePCM16(ByteView bytes);
  // Reads only the AAC-ELD case of the codec-byte form.
  static Expected<AudioPacket, ConnectError> decodeAACELD(ByteView bytes);

  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

}  // namespace kestrune::core
