/*
 * Decodes arbitrary bytes as a video packet and traps when an accepted one encodes to different
 * bytes.
 */
#include <cstddef>
#include <cstdint>

#include "core/video/VideoPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const auto packet = VideoPacket::decodeBinary(ByteView(data, size));
  if (packet) {
    // Whatever reads must write back to the same bytes.
    const Bytes again = VideoPacket::encodeBinary(*packet);
    // Sizes are compared first, because std::equal reads again.size() bytes from data.
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
