#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// Cuts the channel's byte stream into frames: first the 4-byte length, then the
// type byte, then the payload. The owner fills the span next() returns, as much
// of it as it has, and reports the count to consume(). The length is judged
// before the type is read and the type before any payload, so a bad header never
// makes the reader buffer. After oversized or unknownType the reader is spent.
class SecureFrameReader {
 public:
  enum class Step { needMore, frame, oversized, unknownType };

  // What is still missing of the current part; never empty while the reader is live.
  std::span<std::uint8_t> next();
  // `count` bytes (at most next().size()) of the span returned by next() have been filled.
  Step consume(std::size_t count);

  // The complete frame after Step::frame; taking it starts the next frame.
  std::uint8_t type() const { return type_; }
  Bytes takePayload();

 private:
  enum class Stage { length, type, payload, spent };

  std::span<std::uint8_t> stageBytes();

  Stage stage_ = Stage::length;
  std::size_t filled_ = 0;
  std::array<std::uint8_t, 4> length_{};
  std::uint8_t type_ = 0;
  std::size_t payloadLength_ = 0;
  Bytes payload_;
};

}  // namespace kestrune::core
