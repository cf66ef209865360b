#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/ByteBuffer.hpp"
#include "core/video/H264AccessUnit.hpp"

namespace kestrune::core {

struct EncodedSample;

// H.264 access units on the wire: NAL units each preceded by a 4-byte
// big-endian length, no start codes; SPS and PPS travel separately.
namespace H264WireFormat {

inline constexpr std::size_t maxAccessUnitBytes = 2'097'152;
inline constexpr std::uint8_t spsType = 7;
inline constexpr std::uint8_t ppsType = 8;
inline constexpr std::size_t maxUnitsPerAccessUnit = 256;
inline constexpr std::size_t maxParameterSetBytes = 4096;

// The walk bounds the unit count but not the total size; the builders do that.
bool isValidAccessUnit(ByteView bytes);
bool hasValidParameterSets(ByteView sps, ByteView pps);

// The parameter set at `index` of what the encoder reported, when it is 1 to
// 4096 bytes long.
std::optional<Bytes> parameterSet(std::span<const Bytes> parameterSets, std::size_t index);

// Never a keyframe without usable parameter sets.
std::optional<H264AccessUnit> accessUnit(const EncodedSample& sample);

}  // namespace H264WireFormat

}  // namespace kestrune::core
