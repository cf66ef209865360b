/*
 * Writes one video fragment as a big-endian record and reads it back. encode grows the buffer,
 * lets encodeHead fill the head in place and appends the payload; it checks no field, while decode
 * applies the rules.
 */
#include "core/p2p/P2PVideoFragment.hpp"

#include <bit>
#include <cmath>

namespace kestrune::core {

void P2PVideoFragment::encode(Bytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + headBytes);
  encodeHead(out.data() + start);
  appendRawBytes(out, payload);
}

void P2PVideoFragment::encodeHead(std::uint8_t* out) const {
  auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // The fields land at offsets 0, 4, 8, 10, 12 and 13, where decode reads them; generation 258
  // goes out as 00 00 01 02.
  put(generation, 4);
  put(frameID, 4);
  put(fragmentIndex, 2);
  put(fragmentCount, 2);
  put(keyframe ? 1 : 0, 1);
  // -0 goes out as +0.
  put(std::bit_cast<std::uint64_t>(pts == 0 ? 0.0 : pts), 8);
}

std::optional<P2PVideoFragment> P2PVideoFragment::decode(ByteView plaintext) {
  // This leaves 22 to 1,121 bytes, so the fixed reads below stay inside the view.
  if (plaintext.size() < headBytes + 1 || plaintext.size() > headBytes + fragmentSize) return std::nullopt;
  P2PVideoFragment fragment;
  fragment.generation = readUInt32BigEndian(0, plaintext);
  fragment.frameID = readUInt32BigEndian(4, plaintext);
  fragment.fragmentIndex = readUInt16BigEndian(8, plaintext);
  fragment.fragmentCount = readUInt16BigEndian(10, plaintext);
  if (plaintext[12] > 1) return std::nullopt;
  fragment.keyframe = plaintext[12] == 1;
  fragment.pts = std::bit_cast<double>(readUInt64BigEndian(13, plaintext));
  // isfinite is needed beside the sign test because NaN < 0 is false.
  if (!std::isfinite(fragment.pts) || fragment.pts < 0) return std::nullopt;
  if (fragment.fragmentCount == 0 || fragment.fragmentCount > maximumFragments ||
      fragment.fragmentIndex >= fragment.fragmentCount) {
    return std::nullopt;
  }
  fragment.payload = plaintext.subspan(headBytes);
  return fragment;
}

}  // namespace kestrune::core
