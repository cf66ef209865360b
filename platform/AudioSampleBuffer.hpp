#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune {

// One buffer of captured sound with the description of its samples, as a sound
// source hands it over. The packetizer decides from the description whether it
// can use the buffer; nothing here is trusted to be consistent.
struct AudioSampleBuffer {
  struct Format {
    enum class Encoding { linearPCM, other };
    Encoding encoding = Encoding::linearPCM;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    bool isSignedInteger = false;
    bool isBigEndian = false;
    bool isPacked = true;
    bool isNonInterleaved = false;
    // Bytes of one frame within one plane (all channels when interleaved).
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t framesPerPacket = 1;
  };

  // One block of sample memory: all channels interleaved, or one channel.
  struct Plane {
    std::uint32_t channels = 0;
    core::Bytes data;
  };

  Format format;
  std::size_t frames = 0;
  std::vector<Plane> planes;
  bool dataReady = true;

  // 48 kHz interleaved little-endian stereo float: what the desktop's sound
  // server is asked to deliver.
  static Format stereoFloat48k() {
    Format format;
    format.sampleRate = 48'000;
    format.channels = 2;
    format.bitsPerChannel = 32;
    format.isFloat = true;
    format.bytesPerFrame = 8;
    return format;
  }
};

}  // namespace kestrune
