/*
 * Checks length-prefixed H.264 access units and turns an encoder's sample into one ready for the
 * wire. accessUnit tests size, unit structure and timestamp in turn, then for a keyframe takes the
 * SPS from position 0 and the PPS from position 1, so the encoder's list must be in that order.
 * The first failed step gives nothing.
 */
#include "core/video/H264WireFormat.hpp"

#include <cmath>

#include "core/video/EncodedSample.hpp"

namespace kestrune::core::H264WireFormat {

bool isValidAccessUnit(ByteView bytes) {
  if (bytes.empty()) return false;
  std::size_t offset = 0;
  std::size_t units = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    // A unit takes at least 5 bytes: the 4-byte length and one header byte.
    if (left < 5 || units >= maxUnitsPerAccessUnit) return false;
    const std::size_t length = readUInt32BigEndian(offset, bytes);
    offset += 4;
    // Comparing against the bytes left avoids adding an unchecked length to offset. With 10 bytes
    // left, lengths 1 to 6 pass.
    if (length < 1 || length > left - 4) return false;
    const std::uint8_t type = bytes[offset] & 0x1F;
    if (type < 1 || type > 23) return false;
    offset += length;
    ++units;
  }
  return units > 0 && offset == bytes.size();
}

bool hasValidParameterSets(ByteView sps, ByteView pps) {
  return !sps.empty() && (sps[0] & 0x1F) == spsType && !pps.empty() && (pps[0] & 0x1F) == ppsType;
}

std::optional<Bytes> parameterSet(std::span<const Bytes> parameterSets, std::size_t index) {
  if (index >= parameterSets.size()) return std::nullopt;
  const Bytes& set = parameterSets[index];
  if (set.empty() || set.size() > maxParameterSetBytes) return std::nullopt;
  return set;
}

std::optional<H264AccessUnit> accessUnit(const EncodedSample& sample) {
  if (sample.data.empty() || sample.data.size() > maxAccessUnitBytes) return std::nullopt;
  if (!isValidAccessUnit(sample.data)) return std::nullopt;
  if (!std::isfinite(sample.pts) || sample.pts < 0) return std::nullopt;
  if (!sample.keyframe) return H264AccessUnit{sample.data, sample.pts, false, std::nullopt, std::nullopt};
  auto sps = parameterSet(sample.parameterSets, 0);
  auto pps = parameterSet(sample.parameterSets, 1);
  if (!sps || !pps || !hasValidParameterSets(*sps, *pps)) return std::nullopt;
  return H264AccessUnit{sample.data, sample.pts, true, std::move(sps), std::move(pps)};
}

}  // namespace kestrune::core::H264WireFormat
