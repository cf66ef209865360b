/*
 * Steps through length, type and payload, with next() naming the buffer and consume() judging what
 * was filled in. A rejected header leaves the stage unchanged, so the caller must stop reading
 * after an error.
 */
#include "core/SecureFrameReader.hpp"

#include <utility>

#include "core/SecureTransport.hpp"

namespace kestrune::core {

std::span<std::uint8_t> SecureFrameReader::next() {
  switch (stage_) {
    case Stage::length:
      return length_;
    case Stage::type:
      return std::span<std::uint8_t>(&type_, 1);
    case Stage::payload:
      return payload_;
  }
  return {};
}

SecureFrameReader::Step SecureFrameReader::consume() {
  switch (stage_) {
    case Stage::length: {
      const std::uint32_t length = readUInt32BigEndian(0, length_);
      if (length < SecureTransport::minimumFrameLength || length > SecureTransport::maximumFrameLength) {
        return Step::oversized;
      }
      // The wire length includes the type byte: 301 means a 300-byte payload.
      payloadLength_ = length - 1;
      stage_ = Stage::type;
      return Step::needMore;
    }
    case Stage::type: {
      const auto maximum = SecureTransport::maximumPayloadLength(type_);
      if (!maximum) return Step::unknownType;
      // The general frame limit has passed already; this applies the tighter limit of the type
      // before memory is allocated.
      if (payloadLength_ > *maximum) return Step::oversized;
      payload_.resize(payloadLength_);
      stage_ = Stage::payload;
      return Step::needMore;
    }
    case Stage::payload:
      return Step::frame;
  }
  return Step::unknownType;
}

Bytes SecureFrameReader::takePayload() {
  // Until this runs, the stage stays at payload and next() would return the same buffer.
  stage_ = Stage::length;
  return std::exchange(payload_, Bytes{});
}

}  // namespace kestrune::core
