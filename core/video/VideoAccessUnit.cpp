/*
 * Turns an encoder's sample into a wire frame for H.264 or HEVC, or into nothing. Size, unit
 * structure and timestamp are checked before the data is copied. A non-keyframe then returns
 * without parameter sets, while a keyframe must first yield a full valid group for its codec.
 */
#include "core/video/VideoAccessUnit.hpp"

#include <cmath>

#include "core/video/EncodedSample.hpp"
#include "core/video/H264WireFormat.hpp"
#include "core/video/HEVCWireFormat.hpp"

namespace kestrune::core {

std::optional<VideoAccessUnit> VideoAccessUnit::fromSampleBuffer(const EncodedSample& sample,
                                                                 VideoCodec codec) {
  // One limit serves both codecs, as their constants are equal. It is needed here because the
  // H.264 walk does not bound the total size.
  if (sample.data.empty() || sample.data.size() > HEVCWireFormat::maxAccessUnitBytes) return std::nullopt;
  // hevc444 follows the HEVC rules as well.
  const bool hevc = codec != VideoCodec::h264;
  if (!(hevc ? HEVCWireFormat::isValidAccessUnit(sample.data)
             : H264WireFormat::isValidAccessUnit(sample.data)))
    return std::nullopt;
  if (!std::isfinite(sample.pts) || sample.pts < 0) return std::nullopt;

  VideoAccessUnit unit{codec,        sample.data,  sample.pts,  sample.keyframe,
                       std::nullopt, std::nullopt, std::nullopt};
  if (!sample.keyframe) return unit;
  if (hevc) {
    auto sets = HEVCWireFormat::parameterSets(sample.parameterSets);
    if (!sets || !HEVCWireFormat::hasValidParameterSets(sets->vps, sets->sps, sets->pps)) return std::nullopt;
    unit.vps = std::move(sets->vps);
    unit.sps = std::move(sets->sps);
    unit.pps = std::move(sets->pps);
    return unit;
  }
  auto sps = H264WireFormat::parameterSet(sample.parameterSets, 0);
  auto pps = H264WireFormat::parameterSet(sample.parameterSets, 1);
  if (!sps || !pps || !H264WireFormat::hasValidParameterSets(*sps, *pps)) return std::nullopt;
  unit.sps = std::move(sps);
  unit.pps = std::move(pps);
  return unit;
}

}  // namespace kestrune::core
