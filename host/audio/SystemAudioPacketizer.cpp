/*
 * Checks a captured sound buffer against the accepted shapes, rewrites it as interleaved 16-bit
 * stereo and wraps the result in packets stamped with the caller's generation. packetize runs
 * convertToPCM16 first, then either sends that PCM as it is or passes it through the encoder.
 * Input that fails a check gives no packets rather than an error. Nothing is remembered here
 * between buffers; what carries over sits in the encoder the caller passes in.
 */
#include "host/audio/SystemAudioPacketizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune {
namespace {

enum class SampleKind { float32, int16 };

// The accepted formats: 48 kHz little-endian packed stereo, float or 16-bit,
// interleaved in one plane or one plane per channel.
std::optional<SampleKind> acceptedKind(const AudioSampleBuffer::Format& format) {
  if (format.encoding != AudioSampleBuffer::Format::Encoding::linearPCM) return std::nullopt;
  if (format.sampleRate != 48'000 || format.channels != 2 || format.framesPerPacket != 1) return std::nullopt;
  if (!format.isPacked || format.isBigEndian) return std::nullopt;
  // Counts the samples one frame takes up in a single plane: an interleaved float frame is 4 * 2 =
  // 8 bytes, a frame in a plane of its own 4.
  const std::uint32_t planesPerFrame = format.isNonInterleaved ? 1 : 2;
  if (format.isFloat && !format.isSignedInteger && format.bitsPerChannel == 32 &&
      format.bytesPerFrame == 4 * planesPerFrame)
    return SampleKind::float32;
  if (!format.isFloat && format.isSignedInteger && format.bitsPerChannel == 16 &&
      format.bytesPerFrame == 2 * planesPerFrame)
    return SampleKind::int16;
  return std::nullopt;
}

// Builds the sample from single bytes, so the data needs no alignment and the host's byte order
// plays no part.
std::optional<std::int16_t> toInt16(const std::uint8_t* sample, SampleKind kind) {
  if (kind == SampleKind::int16) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(sample[0] | (sample[1] << 8)));
  }
  const std::uint32_t bits =
      static_cast<std::uint32_t>(sample[0]) | (static_cast<std::uint32_t>(sample[1]) << 8) |
      (static_cast<std::uint32_t>(sample[2]) << 16) | (static_cast<std::uint32_t>(sample[3]) << 24);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  if (!std::isfinite(value)) return std::nullopt;
  // Values beyond either end are cut, not refused: 2.0 is first lowered to 1.0 and ends at 32767,
  // while 0.5 becomes 16384.
  if (value < -1.0f) return static_cast<std::int16_t>(-32768);
  // Scaling by 32768 keeps -1.0 exact; +1.0 lands one past the top and is clamped.
  const double scaled = std::round(static_cast<double>(std::min(value, 1.0f)) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

}  // namespace

std::optional<core::Bytes> SystemAudioPacketizer::convertToPCM16(const AudioSampleBuffer& buffer) {
  if (!buffer.dataReady) return std::nullopt;
  const auto kind = acceptedKind(buffer.format);
  if (!kind) return std::nullopt;
  // Bounding the frames first keeps the output at 4096 * 4 = 16384 bytes at most.
  if (buffer.frames < 1 || buffer.frames > maximumFrames) return std::nullopt;
  const bool interleaved = !buffer.format.isNonInterleaved;
  const std::size_t planeCount = interleaved ? 1 : 2;
  const std::uint32_t channelsPerPlane = interleaved ? 2 : 1;
  if (buffer.planes.size() != planeCount) return std::nullopt;
  const std::size_t bytesPerPlane = buffer.frames * buffer.format.bytesPerFrame;
  // A plane may be longer than its frames need but not shorter; the unchecked reads in the loop
  // below rely on this.
  for (const auto& plane : buffer.planes)
    if (plane.channels != channelsPerPlane || plane.data.size() < bytesPerPlane) return std::nullopt;

  const std::size_t sampleBytes = *kind == SampleKind::float32 ? 4 : 2;
  const std::uint8_t* left = buffer.planes[0].data.data();
  // Both channels advance by the same stride. With interleaved 16-bit sound the left samples lie
  // at 0, 4, 8 and the right ones at 2, 6, 10.
  const std::uint8_t* right = interleaved ? left + sampleBytes : buffer.planes[1].data.data();
  const std::size_t stride = buffer.format.bytesPerFrame;

  core::Bytes pcm(buffer.frames * 4);
  std::uint8_t* out = pcm.data();
  for (std::size_t i = 0; i < buffer.frames; ++i) {
    const auto l = toInt16(left + i * stride, *kind);
    const auto r = toInt16(right + i * stride, *kind);
    // One unusable sample drops the whole buffer, so no partly filled result gets out.
    if (!l || !r) return std::nullopt;
    // Going through the unsigned type keeps the bit pattern for the split into bytes: -2 is 0xfffe
    // and is written as fe, ff.
    const auto lu = static_cast<std::uint16_t>(*l);
    const auto ru = static_cast<std::uint16_t>(*r);
    out[0] = static_cast<std::uint8_t>(lu & 0xff);
    out[1] = static_cast<std::uint8_t>(lu >> 8);
    out[2] = static_cast<std::uint8_t>(ru & 0xff);
    out[3] = static_cast<std::uint8_t>(ru >> 8);
    out += 4;
  }
  return pcm;
}

std::vector<core::AudioPacket> SystemAudioPacketizer::packetize(const AudioSampleBuffer& buffer,
                                                                std::uint32_t generation,
                                                                AudioEncoding* encoder) {
  std::vector<core::AudioPacket> packets;
  auto pcm = convertToPCM16(buffer);
  if (!pcm) return packets;
  if (!encoder) {
    if (core::AudioPacket::isValidSamples(*pcm, core::AudioCodec::pcm16))
      packets.push_back({generation, std::move(*pcm), core::AudioCodec::pcm16});
    return packets;
  }
  for (auto& encoded : encoder->encode(*pcm)) {
    // An encoded packet that fails the check is skipped alone; the others from the same buffer
    // still go out.
    if (!core::AudioPacket::isValidSamples(encoded, core::AudioCodec::aacELD)) continue;
    packets.push_back({generation, std::move(encoded), core::AudioCodec::aacELD});
  }
  return packets;
}

}  // namespace kestrune
