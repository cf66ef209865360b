#pragma once

#include <initializer_list>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core::testing {

// Units with 4-byte big-endian length prefixes, as on the wire.
inline Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    appendUInt32BigEndian(out, static_cast<std::uint32_t>(unit.size()));
    appendRawBytes(out, unit);
  }
  return out;
}

inline Bytes repeated(const Bytes& unitWithPrefix, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) appendRawBytes(out, unitWithPrefix);
  return out;
}

}  // namespace kestrune::core::testing
