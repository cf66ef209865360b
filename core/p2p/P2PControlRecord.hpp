#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The plaintexts of the control stream: a control chunk (type 66) with the
// sender's acknowledgement state in front, and the bare acknowledgement
// (type 69) that doubles as the keepalive.
struct P2PAcknowledgement {
  bool present = false;
  std::uint16_t highest = 0;
  std::uint64_t bits = 0;

  friend bool operator==(const P2PAcknowledgement&, const P2PAcknowledgement&) = default;
};

struct P2PControlRecord {
  static constexpr std::size_t headBytes = 21;
  static constexpr std::size_t acknowledgementBytes = 11;
  static constexpr std::size_t chunkSize = 1050;
  static constexpr std::size_t maximumFragments = 64;

  std::uint16_t sequence = 0;
  P2PAcknowledgement acknowledgement;
  std::uint32_t messageID = 0;
  std::uint16_t fragmentIndex = 0;
  std::uint16_t fragmentCount = 0;
  Bytes chunk;

  Bytes encode() const;
  static Bytes encodeAcknowledgement(const P2PAcknowledgement& acknowledgement);

  // What a control plaintext's head says, before any check of the chunk: the
  // acknowledgement is applied even when the chunk is then refused. Nothing for
  // a plaintext shorter than the head or an acknowledgement flag above 1.
  static std::optional<P2PControlRecord> decode(ByteView plaintext);
  // True when the fragment fields and the chunk length are in range.
  bool hasValidChunk() const;
  // An acknowledgement record that acknowledges something: exactly 11 bytes
  // and a flag of 1. A keepalive (flag 0) and anything else give nothing.
  static std::optional<P2PAcknowledgement> decodeAcknowledgement(ByteView plaintext);

  friend bool operator==(const P2PControlRecord&, const P2PControlRecord&) = default;
};

}  // namespace kestrune::core
