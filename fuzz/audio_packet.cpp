/*
 * Runs the input through both audio packet decoders and traps unless whatever either one accepts
 * encodes back to exactly the same bytes, so a decoder may not drop or normalise anything.
 */
#include <cstddef>
#include <cstdint>

#include "core/audio/AudioPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const ByteView bytes(data, size);
  if (const auto pcm = AudioPacket::decodePCM16(bytes)) {
    if (AudioPacket::encodePCM16(pcm->generation, pcm->samples) != Bytes(bytes.begin(), bytes.end()))
      __builtin_trap();
  }
  if (const auto eld = AudioPacket::decodeAACELD(bytes)) {
    if (AudioPacket::encodeWithCodecByte(eld->generation, eld->samples, eld->codec) !=
        Bytes(bytes.begin(), bytes.end()))
      __builtin_trap();
  }
  return 0;
}
