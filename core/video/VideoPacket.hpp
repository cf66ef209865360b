#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// One encoded video frame on its way from the host to the device.
struct VideoPacket {
  std::uint32_t generation = 0;
  bool keyframe = false;
  double pts = 0;
  Bytes data;

  static constexpr std::size_t headerBytes = 13;
  static constexpr std::size_t minimumEncodedBytes = headerBytes + 1;
  static constexpr std::size_t maximumEncodedBytes = 2'097'165;

  // The 13-byte header followed by the access unit; checks nothing.
  static Bytes encodeBinary(const VideoPacket& packet);
  static Bytes encodeBinary(std::uint32_t generation, bool keyframe, double pts, ByteView data);
  static Expected<VideoPacket, ConnectError> decodeBinary(ByteView bytes);
  // The same, keeping the buffer: the access unit is moved to its front in place
  // instead of being copied into a new one.
  static Expected<VideoPacket, ConnectError> decodeBinary(Bytes&& bytes);

  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

}  // namespace kestrune::core
