#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ByteBuffer.hpp"

namespace kestrune::core {

// Cuts the channel's byte stream into frames. The owner asks for exactly next()
// bytes, fills them in, and calls consume(): first the 4-byte length, then the
// type byte, then the payload. The length is judged before the type is read and
// the type before any payload, so a bad header never makes the reader buffer.
class SecureFrameReader {
 public:
  enum class Step { needMore, frame, oversized, unknownType };

  // Where the next read goes; its size is exactly the number of bytes to read.
  std::span<std::uint8_t> next();
  // The span returned by next() has been filled.
  Step consume();

  // The complete frame after Step::frame; taking it starts the next frame.
  std::uint8_t type() const { return type_; }
  Bytes takePayload();

 private:
  enum class Stage { length, type, payload };

  Stage stage_ = Stage::length;
  std::array<std::uint8_t, 4> length_{};
  std::uint8_t type_ = 0;
  std::size_t payloadLength_ = 0;
  Bytes payload_;
};

}  // namespace kestrune::core
