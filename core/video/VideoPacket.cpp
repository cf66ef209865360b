/*
 * Converts a frame to and from a big-endian header followed by the access unit: generation in
 * bytes 0 to 3, the keyframe flag in byte 4 and the timestamp in bytes 5 to 12. Both decoders
 * share readHeader and differ only in whether they copy the access unit or reuse the caller's
 * buffer.
 */
#include "core/video/VideoPacket.hpp"

#include <bit>
#include <cmath>

namespace kestrune::core {

Bytes VideoPacket::encodeBinary(const VideoPacket& packet) {
  return encodeBinary(packet.generation, packet.keyframe, packet.pts, packet.data);
}

Bytes VideoPacket::encodeBinary(std::uint32_t generation, bool keyframe, double pts, ByteView data) {
  // Reserved once at the final size: the access unit is copied exactly once.
  Bytes out = withReservedCapacity(headerBytes + data.size());
  appendUInt32BigEndian(out, generation);
  out.push_back(keyframe ? 1 : 0);
  // The double travels as its bit pattern, so decoding restores exactly the same value.
  appendUInt64BigEndian(out, std::bit_cast<std::uint64_t>(pts));
  appendRawBytes(out, data);
  return out;
}

namespace {

// Everything but the access unit.
Expected<VideoPacket, ConnectError> readHeader(ByteView bytes) {
  // This comes first because it guards the fixed-offset reads below; it also demands at least one
  // access-unit byte.
  if (bytes.size() < VideoPacket::minimumEncodedBytes || bytes.size() > VideoPacket::maximumEncodedBytes)
    return Unexpected{ConnectError::invalidMessage()};
  if (bytes[4] > 1) return Unexpected{ConnectError::invalidMessage()};
  const double pts = std::bit_cast<double>(readUInt64BigEndian(5, bytes));
  // Checked before the copy so a bad header costs nothing; -0 passes (not < 0).
  if (!std::isfinite(pts) || pts < 0) return Unexpected{ConnectError::invalidMessage()};
  VideoPacket packet;
  packet.generation = readUInt32BigEndian(0, bytes);
  packet.keyframe = bytes[4] == 1;
  packet.pts = pts;
  return packet;
}

}  // namespace

Expected<VideoPacket, ConnectError> VideoPacket::decodeBinary(ByteView bytes) {
  auto packet = readHeader(bytes);
  if (packet) packet->data.assign(bytes.begin() + headerBytes, bytes.end());
  return packet;
}

Expected<VideoPacket, ConnectError> VideoPacket::decodeBinary(Bytes&& bytes) {
  auto packet = readHeader(bytes);
  // When the header is rejected, the caller's buffer stays as it was.
  if (packet) {
    bytes.erase(bytes.begin(), bytes.begin() + headerBytes);
    packet->data = std::move(bytes);
  }
  return packet;
}

}  // namespace kestrune::core
