#pragma once

#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune {

// A compressing sound encoder for a capture run: takes interleaved
// little-endian 16-bit stereo PCM at 48 kHz and returns the packets completed
// so far, in order (none while a packet is still being collected).
class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  virtual std::vector<core::Bytes> encode(core::ByteView pcm) = 0;
};

}  // namespace kestrune
