// Two properties: the decoder survives any packet, and every packet the encoder makes from
// any PCM (clipping squares, DC, alternating extremes...) is one libavcodec decodes.
#include <cstddef>
#include <cstdint>

#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDEncoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  if (size < 1) return 0;
  auto decoder = AACELDDecoder::create();
  if (!decoder) __builtin_trap();
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (auto pcm = (*decoder)->decode(rest); pcm && pcm->size() > AACELDDecoder::outputBufferBytes)
      __builtin_trap();
    return 0;
  }
  const std::uint32_t bitrates[] = {24'000, 64'000, 128'000, 256'000};
  auto encoder = AACELDEncoder::create(bitrates[(data[0] >> 1) & 3]);
  if (!encoder) __builtin_trap();
  // Repeat short inputs so that at least a few packets come out.
  Bytes pcm;
  while (!rest.empty() && pcm.size() < 1'920 * 4) pcm.insert(pcm.end(), rest.begin(), rest.end());
  for (const Bytes& packet : (*encoder)->encode(pcm)) {
    if (packet.empty() || packet.size() > AACELDEncoder::maximumOutputPacketSize) __builtin_trap();
    auto decoded = (*decoder)->decode(packet);
    if (!decoded || decoded->size() != 1'920) __builtin_trap();
  }
  return 0;
}
