/*
 * Repackages an encoder's output into one sample, with parameter sets held apart from the picture
 * data. The input is split into NAL units by its framing, each unit is sorted by type, and the
 * picture units are joined again with 4-byte lengths whichever framing came in. Splitting yields
 * views into the caller's buffers, which must stay alive until the sample has copied what it
 * keeps. Malformed framing rejects the whole output.
 */
#include "core/video/EncodedSample.hpp"

#include <array>

#include "core/video/H264WireFormat.hpp"
#include "core/video/HEVCWireFormat.hpp"

namespace kestrune::core {

namespace {

// Offset of the next 00 00 01 at or after `from`, or the input's size.
std::size_t findStartCode(ByteView bytes, std::size_t from) {
  for (std::size_t i = from; i + 3 <= bytes.size();) {
    // A third byte above 1 cannot belong to a start code at this position or the next two, so all
    // three are skipped. A 0 or 1 may belong to a later one, so the search moves by one: 00 00 00
    // 01 matches at offset 1.
    if (bytes[i + 2] > 1) {
      i += 3;
    } else if (bytes[i + 2] == 1 && bytes[i + 1] == 0 && bytes[i] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return bytes.size();
}

std::optional<std::vector<ByteView>> splitAnnexB(ByteView bytes) {
  std::size_t start = findStartCode(bytes, 0);
  if (start == bytes.size()) return std::nullopt;
  // Only zeros may come before the first start code. This admits the extra zero of a 4-byte code
  // and refuses stray data.
  for (std::size_t i = 0; i < start; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  std::vector<ByteView> units;
  while (start < bytes.size()) {
    const std::size_t begin = start + 3;
    const std::size_t next = findStartCode(bytes, begin);
    std::size_t end = next;
    // A 4-byte start code and trailing_zero_8bits leave zeros before the next
    // start code; a NAL unit itself never ends in a zero byte.
    while (end > begin && bytes[end - 1] == 0) --end;
    // Two start codes with nothing but zeros between them make an empty unit, which is refused.
    // Later code reads a unit's first byte without checking its size.
    if (end == begin || units.size() >= EncodedSample::maxEncoderOutputUnits) return std::nullopt;
    units.push_back(bytes.subspan(begin, end - begin));
    start = next;
  }
  return units;
}

std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::vector<ByteView> units;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    // A unit needs its 4-byte length and at least one byte, so a shorter tail is malformed.
    if (left < 5 || units.size() >= EncodedSample::maxEncoderOutputUnits) return std::nullopt;
    const std::size_t length = readUInt32BigEndian(offset, bytes);
    // Comparing with what is left, rather than adding to the offset, cannot overflow. For 00 00 00
    // 02 65 88, `left` is 6 and the length 2 fits; the offset then moves on by 6.
    if (length < 1 || length > left - 4) return std::nullopt;
    units.push_back(bytes.subspan(offset + 4, length));
    offset += 4 + length;
  }
  return units;
}

// The position of a unit in the sample's parameter-set list, if it is one.
std::optional<std::size_t> parameterSetSlot(VideoCodec codec, ByteView unit) {
  if (codec == VideoCodec::h264) {
    // The low five bits of the first byte hold the H.264 unit type; the upper bits do not matter
    // here.
    switch (unit[0] & 0x1F) {
      case H264WireFormat::spsType:
        return 0;
      case H264WireFormat::ppsType:
        return 1;
      default:
        return std::nullopt;
    }
  }
  // An HEVC unit header takes two bytes. A shorter unit is not taken for a parameter set and stays
  // with the picture data.
  if (unit.size() < 2) return std::nullopt;
  switch (HEVCWireFormat::nalType(unit[0])) {
    case HEVCWireFormat::vpsType:
      return 0;
    case HEVCWireFormat::spsType:
      return 1;
    case HEVCWireFormat::ppsType:
      return 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<ByteView>> EncodedSample::splitNalUnits(ByteView bytes, Framing framing) {
  return framing == Framing::annexB ? splitAnnexB(bytes) : splitLengthPrefixed(bytes);
}

std::optional<EncodedSample> EncodedSample::fromEncoderOutput(VideoCodec codec, Framing framing,
                                                              ByteView packet, ByteView extradata, double pts,
                                                              bool keyframe) {
  // An empty packet fails under either framing, whereas empty extradata is allowed below.
  const auto packetUnits = splitNalUnits(packet, framing);
  if (!packetUnits) return std::nullopt;
  std::vector<ByteView> extradataUnits;
  if (!extradata.empty()) {
    auto units = splitNalUnits(extradata, framing);
    if (!units) return std::nullopt;
    extradataUnits = std::move(*units);
  }

  const std::size_t slotCount = codec == VideoCodec::h264 ? 2 : 3;
  std::array<std::optional<ByteView>, 3> sets;
  EncodedSample sample;
  sample.pts = pts;
  sample.keyframe = keyframe;
  for (const ByteView unit : *packetUnits) {
    if (const auto slot = parameterSetSlot(codec, unit)) {
      // The first set of each type wins and later ones are dropped. They stay out of the picture
      // data in any case.
      if (!sets[*slot]) sets[*slot] = unit;
      continue;
    }
    // A sample past the access-unit limit would be refused anyway; stop
    // before copying the rest of it.
    if (sample.data.size() + 4 + unit.size() > H264WireFormat::maxAccessUnitBytes) return std::nullopt;
    // The limit checked above counts this 4-byte length as well, and the same limit serves both
    // codecs.
    appendUInt32BigEndian(sample.data, static_cast<std::uint32_t>(unit.size()));
    appendRawBytes(sample.data, unit);
  }
  for (const ByteView unit : extradataUnits) {
    // Extradata only fills gaps, so a set carried in the packet takes precedence. Its other units
    // are ignored.
    if (const auto slot = parameterSetSlot(codec, unit); slot && !sets[*slot]) sets[*slot] = unit;
  }
  // Slot order fixes the list order: SPS, PPS for H.264 and VPS, SPS, PPS for HEVC. A missing set
  // is skipped without an error, so the list can be shorter and an index into it need not equal
  // the slot.
  for (std::size_t i = 0; i < slotCount; ++i) {
    if (sets[i]) sample.parameterSets.emplace_back(sets[i]->begin(), sets[i]->end());
  }
  return sample;
}

}  // namespace kestrune::core
