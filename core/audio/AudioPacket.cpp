#include "core/audio/AudioPacket.hpp"

namespace kestrune::core {

bool AudioPacket::isValidSamples(ByteView samples, AudioCodec codec) {
  if (samples.empty()) return false;
  switch (codec) {
    case AudioCodec::aacELD:
      return samples.size() <= maximumAACELDSampleBytes;
    case AudioCodec::pcm16:
      return samples.size() <= maximumPCM16SampleBytes && samples.size() % 4 == 0;
  }
  return false;
}

Bytes AudioPacket::encodePCM16(std::uint32_t generation, ByteView samples) {
  Bytes out = withReservedCapacity(pcm16HeaderBytes + samples.size());
  appendUInt32BigEndian(out, generation);
  appendRawBytes(out, samples);
  return out;
}

Bytes AudioPacket::encodeWithCodecByte(std::uint32_t generation, ByteView samples, AudioCodec codec) {
  Bytes out = withReservedCapacity(codecByteHeaderBytes + samples.size());
  appendUInt32BigEndian(out, generation);
  out.push_back(codec == AudioCodec::aacELD ? 1 : 0);
  appendRawBytes(out, samples);
  return out;
}

Expected<AudioPacket, ConnectError> AudioPacket::decodePCM16(ByteView bytes) {
  if (bytes.size() < pcm16HeaderBytes + 4 || bytes.size() > maximumPCM16PacketBytes)
    return Unexpected{ConnectError::invalidMessage()};
  AudioPacket packet;
  packet.generation = readUInt32BigEndian(0, bytes);
  packet.samples.assign(bytes.begin() + pcm16HeaderBytes, bytes.end());
  packet.codec = AudioCodec::pcm16;
  if (!isValidSamples(packet.samples, packet.codec)) return Unexpected{ConnectError::invalidMessage()};
  return packet;
}

Expected<AudioPacket, ConnectError> AudioPacket::decodeAACELD(ByteView bytes) {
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
