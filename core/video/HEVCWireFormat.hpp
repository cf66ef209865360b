#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// HEVC rules for access units and parameter sets on the wire: the same
// length-prefixed form as H.264, with HEVC's two-byte NAL header.
namespace HEVCWireFormat {

inline constexpr std::size_t maxAccessUnitBytes = 2'097'152;
inline constexpr std::uint8_t vpsType = 32;
inline constexpr std::uint8_t spsType = 33;
inline constexpr std::uint8_t ppsType = 34;
inline constexpr std::size_t maxUnitsPerAccessUnit = 256;
inline constexpr std::size_t maxParameterSetBytes = 4096;
// Only the first sets an encoder reports are looked at.
inline constexpr std::size_t maxParameterSetsRead = 16;

struct ParameterSets {
  Bytes vps;
  Bytes sps;
  Bytes pps;

  friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
};

// The NAL unit type from the header's first byte, 0 to 63.
constexpr std::uint8_t nalType(std::uint8_t firstHeaderByte) {
  return (firstHeaderByte >> 1) & 0x3F;
}

bool isValidAccessUnit(ByteView bytes);

// Each set at least 2 bytes, a well-formed NAL header of the right type.
bool hasValidParameterSets(ByteView vps, ByteView sps, ByteView pps);

// The first VPS, SPS and PPS among the first 16 sets the encoder reported.
// Fewer than three sets, or any of those 16 outside 2 to 4096 bytes, gives
// nothing: a damaged list is not trusted in part.
std::optional<ParameterSets> parameterSets(std::span<const Bytes> reported);

}  // namespace HEVCWireFormat

}  // namespace kestrune::core
