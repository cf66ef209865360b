#include <cstddef>
#include <cstdint>

#include "core/video/EncodedSample.hpp"
#include "core/video/H264WireFormat.hpp"
#include "core/video/HEVCWireFormat.hpp"
#include "core/video/VideoAccessUnit.hpp"

// The first byte picks the codec and the framing; the rest is split at its
// first 0xFF 0xFF 0xFF 0xFF into a packet and extradata.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const ByteView input(data, size);
  const bool h264Valid = H264WireFormat::isValidAccessUnit(input);
  const bool hevcValid = HEVCWireFormat::isValidAccessUnit(input);
  // Neither walk accepts less than one prefix and one NAL header.
  if ((h264Valid && size < 5) || (hevcValid && size < 6)) __builtin_trap();
  if (size == 0) return 0;

  const VideoCodec codec = static_cast<VideoCodec>(data[0] % 3);
  const auto framing =
      (data[0] & 0x04) ? EncodedSample::Framing::annexB : EncodedSample::Framing::lengthPrefixed;
  const bool keyframe = (data[0] & 0x08) != 0;
  ByteView rest = input.subspan(1);
  ByteView extradata;
  for (std::size_t i = 0; i + 4 <= rest.size(); ++i) {
    if (rest[i] == 0xFF && rest[i + 1] == 0xFF && rest[i + 2] == 0xFF && rest[i + 3] == 0xFF) {
      extradata = rest.subspan(i + 4);
      rest = rest.first(i);
      break;
    }
  }
  const auto sample = EncodedSample::fromEncoderOutput(codec, framing, rest, extradata, 0.5, keyframe);
  if (!sample) return 0;
  // The converted data is always in the length-prefixed form, within the limit.
  if (sample->data.size() > H264WireFormat::maxAccessUnitBytes) __builtin_trap();
  if (!sample->data.empty() &&
      !EncodedSample::splitNalUnits(sample->data, EncodedSample::Framing::lengthPrefixed))
    __builtin_trap();
  const auto unit = VideoAccessUnit::fromSampleBuffer(*sample, codec);
  if (!unit) return 0;
  const bool valid = codec == VideoCodec::h264 ? H264WireFormat::isValidAccessUnit(unit->data)
                                               : HEVCWireFormat::isValidAccessUnit(unit->data);
  if (!valid || unit->keyframe != keyframe) __builtin_trap();
  if (unit->keyframe) {
    if (!unit->sps || !unit->pps) __builtin_trap();
    if (codec == VideoCodec::h264
            ? (unit->vps || !H264WireFormat::hasValidParameterSets(*unit->sps, *unit->pps))
            : (!unit->vps || !HEVCWireFormat::hasValidParameterSets(*unit->vps, *unit->sps, *unit->pps)))
      __builtin_trap();
  } else if (unit->vps || unit->sps || unit->pps) {
    __builtin_trap();
  }
  return 0;
}
