/*
 * Walks each frame through the stages length, type and payload. stageBytes() maps the stage to the
 * buffer it fills, next() offers the unfilled tail of that buffer, and consume() moves on only
 * once the buffer is full. A finished payload stays where it is until takePayload() puts the stage
 * back to length, so the owner must take it before reading on.
 */
#include "core/channel/SecureFrameReader.hpp"

#include <utility>

#include "core/channel/SecureTransport.hpp"

namespace kestrune::core {

std::span<std::uint8_t> SecureFrameReader::stageBytes() {
  switch (stage_) {
    case Stage::length:
      return length_;
    case Stage::type:
      return std::span<std::uint8_t>(&type_, 1);
    case Stage::payload:
      return payload_;
    case Stage::spent:
      break;
  }
  return {};
}

std::span<std::uint8_t> SecureFrameReader::next() {
  return stageBytes().subspan(filled_);
}

SecureFrameReader::Step SecureFrameReader::consume(std::size_t count) {
  const std::size_t stageSize = stageBytes().size();
  if (stage_ == Stage::spent || count > stageSize - filled_) {
    stage_ = Stage::spent;
    return Step::unknownType;
  }
  filled_ += count;
  if (filled_ < stageSize) return Step::needMore;
  filled_ = 0;
  switch (stage_) {
    case Stage::length: {
      const std::uint32_t length = readUInt32BigEndian(0, length_);
      if (length < SecureTransport::minimumFrameLength || length > SecureTransport::maximumFrameLength) {
        stage_ = Stage::spent;
        return Step::oversized;
      }
      // The length counts the type byte: 5 leaves a payload of 4. The minimum of 2 means a payload
      // is never empty.
      payloadLength_ = length - 1;
      stage_ = Stage::type;
      return Step::needMore;
    }
    case Stage::type: {
      const auto maximum = SecureTransport::maximumPayloadLength(type_);
      if (!maximum) {
        stage_ = Stage::spent;
        return Step::unknownType;
      }
      // The earlier check allows for the largest video frame; an aacELDAudio length of 5000 passes
      // there but fails here, 4999 being over 4101.
      if (payloadLength_ > *maximum) {
        stage_ = Stage::spent;
        return Step::oversized;
      }
      payload_.resize(payloadLength_);
      stage_ = Stage::payload;
      return Step::needMore;
    }
    case Stage::payload:
      return Step::frame;
    case Stage::spent:
      break;
  }
  return Step::unknownType;
}

Bytes SecureFrameReader::takePayload() {
  stage_ = Stage::length;
  filled_ = 0;
  return std::exchange(payload_, Bytes{});
}

}  // namespace kestrune::core
