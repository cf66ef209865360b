/*
 * Packs and unpacks audio payloads: a big-endian generation number, a codec byte in one of the two
 * forms, then the samples. Both decoders check the size before reading any header byte and finish
 * with the same sample check that sendAudio applies.
 */
#include "core/audio/AudioPacket.hpp"

#include <cstring>

namespace kestrune::core {

bool AudioPacket::isValidSamples(ByteView samples, AudioCodec codec) {
  if (samples.empty()) return false;
  switch (codec) {
    case AudioCodec::aacELD:
      return samples.size() <= maximumAACELDSampleBytes;
    case AudioCodec::pcm16:
      // A stereo frame of 16-bit samples takes 4 bytes, so 16384 bytes hold 4096 whole frames and
      // 6 bytes are refused.
      return samples.size() <= maximumPCM16SampleBytes && samples.size() % 4 == 0;
  }
  return false;
}

// The packet is sized once and filled in place: appending the samples after a
// reserve makes GCC 12 at -O3 report a false overflow in vector's insert.
namespace {

// headerBytes must be at least 4. With 5, the byte at index 4 stays zero for the caller to set.
Bytes withGenerationHeader(std::uint32_t generation, std::size_t headerBytes, ByteView samples) {
  Bytes out(headerBytes + samples.size());
  out[0] = static_cast<std::uint8_t>(generation >> 24);
  out[1] = static_cast<std::uint8_t>(generation >> 16);
  out[2] = static_cast<std::uint8_t>(generation >> 8);
  out[3] = static_cast<std::uint8_t>(generation);
  if (!samples.empty()) std::memcpy(out.data() + headerBytes, samples.data(), samples.size());
  return out;
}

}  // namespace

Bytes AudioPacket::encodePCM16(std::uint32_t generation, ByteView samples) {
  return withGenerationHeader(generation, pcm16HeaderBytes, samples);
}

Bytes AudioPacket::encodeWithCodecByte(std::uint32_t generation, ByteView samples, AudioCodec codec) {
  Bytes out = withGenerationHeader(generation, codecByteHeaderBytes, samples);
  out[4] = codec == AudioCodec::aacELD ? 1 : 0;
  return out;
}

Expected<AudioPacket, ConnectError> AudioPacket::decodePCM16(ByteView bytes) {
  // The smallest packet is 8 bytes: the header and one stereo frame.
  if (bytes.size() < pcm16HeaderBytes + 4 || bytes.size() > maximumPCM16PacketBytes)
    return Unexpected{ConnectError::invalidMessage()};
  AudioPacket packet;
  packet.generation = readUInt32BigEndian(0, bytes);
  packet.samples.assign(bytes.begin() + pcm16HeaderBytes, bytes.end());
  packet.codec = AudioCodec::pcm16;
  // The size test lets 10 bytes through; the 6 sample bytes left are refused here.
  if (!isValidSamples(packet.samples, packet.codec)) return Unexpected{ConnectError::invalidMessage()};
  return packet;
}

Expected<AudioPacket, ConnectError> AudioPacket::decodeAACELD(ByteView bytes) {
  // Accepts 6 to 4101 bytes, that is, the 5-byte header with 1 to 4096 sample bytes.
  if (bytes.size() < codecByteHeaderBytes + 1 || bytes.size() > maximumAACELDPacketBytes)
    return Unexpected{ConnectError::invalidMessage()};
  if (bytes[4] != 1) return Unexpected{ConnectError::invalidMessage()};
  AudioPacket packet;
  packet.generation = readUInt32BigEndian(0, bytes);
  packet.samples.assign(bytes.begin() + codecByteHeaderBytes, bytes.end());
  packet.codec = AudioCodec::aacELD;
  if (!isValidSamples(packet.samples, packet.codec)) return Unexpected{ConnectError::invalidMessage()};
  return packet;
}

}  // namespace kestrune::core
