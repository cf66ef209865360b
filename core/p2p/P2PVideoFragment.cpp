#include "core/p2p/P2PVideoFragment.hpp"

#include <bit>
#include <cmath>

namespace kestrune::core {

void P2PVideoFragment::encode(Bytes& out) const {
  appendUInt32BigEndian(out, generation);
  appendUInt32BigEndian(out, frameID);
  appendUInt16BigEndian(out, fragmentIndex);
  appendUInt16BigEndian(out, fragmentCount);
  out.push_back(keyframe ? 1 : 0);
  // -0 goes out as +0.
  appendUInt64BigEndian(out, std::bit_cast<std::uint64_t>(pts == 0 ? 0.0 : pts));
  appendRawBytes(out, payload);
}

std::optional<P2PVideoFragment> P2PVideoFragment::decode(ByteView plaintext) {
  if (plaintext.size() < headBytes + 1 || plaintext.size() > headBytes + fragmentSize) return std::nullopt;
  P2PVideoFragment fragment;
  fragment.generation = readUInt32BigEndian(0, plaintext);
  fragment.frameID = readUInt32BigEndian(4, plaintext);
  fragment.fragmentIndex = readUInt16BigEndian(8, plaintext);
  fragment.fragmentCount = readUInt16BigEndian(10, plaintext);
  if (plaintext[12] > 1) return std::nullopt;
  fragment.keyframe = plaintext[12] == 1;
  fragment.pts = std::bit_cast<double>(readUInt64BigEndian(13, plaintext));
  if (!std::isfinite(fragment.pts) || fragment.pts < 0) return std::nullopt;
  if (fragment.fragmentCount == 0 || fragment.fragmentCount > maximumFragments ||
      fragment.fragmentIndex >= fragment.fragmentCount) {
    return std::nullopt;
  }
  fragment.payload = plaintext.subspan(headBytes);
  return fragment;
}

}  // namespace kestrune::core
