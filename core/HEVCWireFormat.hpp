#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ByteBuffer.hpp"

namespace kestrune::core {

// HEVC rules for access units and parameter sets on the wire.
namespace HEVCWireFormat {

inline constexpr std::size_t maxAccessUnitBytes = 2'097'152;
inline constexpr std::uint8_t vpsType = 32;
inline constexpr std::uint8_t spsType = 33;
inline constexpr std::uint8_t ppsType = 34;

// Each set at least 2 bytes, a well-formed NAL header of the right type.
bool hasValidParameterSets(ByteView vps, ByteView sps, ByteView pps);

}  // namespace HEVCWireFormat

}  // namespace kestrune::core
