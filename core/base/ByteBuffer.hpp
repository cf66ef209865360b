#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Big-endian helpers shared by every binary format. Callers check the buffer's
// length before reading, so the readers do not bounds-check again.
inline std::uint16_t readUInt16BigEndian(std::size_t offset, ByteView buffer) {
  return static_cast<std::uint16_t>((buffer[offset] << 8) | buffer[offset + 1]);
}

inline std::uint32_t readUInt32BigEndian(std::size_t offset, ByteView buffer) {
  return (std::uint32_t{buffer[offset]} << 24) | (std::uint32_t{buffer[offset + 1]} << 16) |
         (std::uint32_t{buffer[offset + 2]} << 8) | std::uint32_t{buffer[offset + 3]};
}

inline std::uint64_t readUInt64BigEndian(std::size_t offset, ByteView buffer) {
  return (std::uint64_t{readUInt32BigEndian(offset, buffer)} << 32) | readUInt32BigEndian(offset + 4, buffer);
}

inline void appendUInt16BigEndian(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendUInt32BigEndian(Bytes& out, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

inline void appendUInt64BigEndian(Bytes& out, std::uint64_t value) {
  appendUInt32BigEndian(out, static_cast<std::uint32_t>(value >> 32));
  appendUInt32BigEndian(out, static_cast<std::uint32_t>(value));
}

// Appends [start, end); a null or empty range appends nothing.
inline void appendRawBytes(Bytes& out, const std::uint8_t* start, const std::uint8_t* end) {
  if (start == nullptr || end == nullptr || end <= start) return;
  out.insert(out.end(), start, end);
}

inline void appendRawBytes(Bytes& out, ByteView range) {
  appendRawBytes(out, range.data(), range.data() + range.size());
}

// An empty buffer that takes `capacity` bytes without reallocating.
inline Bytes withReservedCapacity(std::size_t capacity) {
  Bytes buffer;
  buffer.reserve(capacity);
  return buffer;
}

}  // namespace kestrune::core
