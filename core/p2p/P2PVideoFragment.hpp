#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The plaintext of one video record (type 67): a 21-byte head naming the frame
// and the fragment, then up to 1,100 bytes of the access unit.
struct P2PVideoFragment {
  static constexpr std::size_t headBytes = 21;
  static constexpr std::size_t fragmentSize = 1100;
  static constexpr std::size_t maximumFragments = 1907;
  static constexpr std::size_t maximumFrameBytes = 2'097'152;

  std::uint32_t generation = 0;
  std::uint32_t frameID = 0;
  std::uint16_t fragmentIndex = 0;
  std::uint16_t fragmentCount = 0;
  bool keyframe = false;
  double pts = 0;
  ByteView payload;  // into the decoded plaintext

  // Fragments of `length` bytes: ceil(length / 1100), 0 for nothing.
  static std::size_t fragmentCountFor(std::size_t length) {
    return (length + fragmentSize - 1) / fragmentSize;
  }

  // Appends the head and payload to `out`.
  void encode(Bytes& out) const;
  // Writes the head alone to the headBytes at `out`.
  void encodeHead(std::uint8_t* out) const;
  // A fragment that passes every field check: keyframe byte 0 or 1, a finite
  // non-negative time, 1 to 1907 fragments, an index below the count, 1 to
  // 1,100 payload bytes. The payload views `plaintext`.
  static std::optional<P2PVideoFragment> decode(ByteView plaintext);
};

}  // namespace kestrune::core
