#pragma once

#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "core/video/VideoCodec.hpp"

namespace kestrune::core {

struct EncodedSample;

// One encoded frame of any codec in the wire form: NAL units each preceded by a
// 4-byte big-endian length, at most 2,097,152 bytes. Only keyframes carry
// parameter sets, and a keyframe always carries all its codec needs (VPS for
// HEVC only).
struct VideoAccessUnit {
  VideoCodec codec = VideoCodec::h264;
  Bytes data;
  double pts = 0;
  bool keyframe = false;
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;

  // Applies the codec's access-unit and parameter-set rules; a sample that
  // breaks any of them gives nothing and the caller drops the frame.
  static std::optional<VideoAccessUnit> fromSampleBuffer(const EncodedSample& sample, VideoCodec codec);

  friend bool operator==(const VideoAccessUnit&, const VideoAccessUnit&) = default;
};

}  // namespace kestrune::core
