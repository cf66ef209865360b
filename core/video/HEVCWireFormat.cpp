/*
 * Applies HEVC's two-byte header rules to access units and picks the parameter sets out of an
 * encoder's list. parameterSets finds each set by its type, so their order does not matter, and
 * copies them only once all three are found. hasValidParameterSets then checks three given sets
 * against the type each should have.
 */
#include "core/video/HEVCWireFormat.hpp"

#include <algorithm>

namespace kestrune::core::HEVCWireFormat {

namespace {
// Forbidden-zero bit clear and nuh_temporal_id_plus1 non-zero.
bool hasUsableHeader(ByteView unit) {
  return unit.size() >= 2 && (unit[0] & 0x80) == 0 && (unit[1] & 0x07) != 0;
}

bool isParameterSet(ByteView set, std::uint8_t typeHeaderBits) {
  // The mask keeps the six type bits and drops the lowest bit, which belongs to the layer id. VPS
  // type 32 thus compares as 0x40, SPS as 0x42 and PPS as 0x44.
  return hasUsableHeader(set) && (set[0] & 0x7E) == typeHeaderBits;
}
}  // namespace

bool isValidAccessUnit(ByteView bytes) {
  if (bytes.empty() || bytes.size() > maxAccessUnitBytes) return false;
  std::size_t offset = 0;
  std::size_t units = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < 6 || units >= maxUnitsPerAccessUnit) return false;
    const std::size_t length = readUInt32BigEndian(offset, bytes);
    offset += 4;
    if (length < 2 || length > left - 4) return false;
    // 0x51 is type 40 with the last layer bit set: the highest header a
    // conforming single-layer stream can hold.
    if (bytes[offset] > 0x51 || (bytes[offset + 1] & 0x07) == 0) return false;
    offset += length;
    ++units;
  }
  return units > 0 && offset == bytes.size();
}

bool hasValidParameterSets(ByteView vps, ByteView sps, ByteView pps) {
  return isParameterSet(vps, vpsType << 1) && isParameterSet(sps, spsType << 1) &&
         isParameterSet(pps, ppsType << 1);
}

std::optional<ParameterSets> parameterSets(std::span<const Bytes> reported) {
  if (reported.size() <= 2) return std::nullopt;
  const Bytes* vps = nullptr;
  const Bytes* sps = nullptr;
  const Bytes* pps = nullptr;
  for (std::size_t i = 0; i < std::min(reported.size(), maxParameterSetsRead); ++i) {
    const Bytes& set = reported[i];
    if (set.size() < 2 || set.size() > maxParameterSetBytes) return std::nullopt;
    // A bad header only skips this set, while a bad size above rejects the whole list.
    if (!hasUsableHeader(set)) continue;
    const Bytes** slot = nullptr;
    switch (nalType(set[0])) {
      case vpsType:
        slot = &vps;
        break;
      case spsType:
        slot = &sps;
        break;
      case ppsType:
        slot = &pps;
        break;
      default:
        continue;
    }
    // The first set of a type wins; later duplicates are still size-checked.
    if (*slot == nullptr) *slot = &set;
  }
  if (vps == nullptr || sps == nullptr || pps == nullptr) return std::nullopt;
  return ParameterSets{*vps, *sps, *pps};
}

}  // namespace kestrune::core::HEVCWireFormat
