#pragma once

#include <cstdint>

#include "core/video/VideoCodec.hpp"

namespace kestrune {

// One real-time encoder: no frame reordering, one access unit out per frame in,
// a keyframe at least every keyframeInterval frames.
struct VideoEncoderSettings {
  core::VideoCodec codec = core::VideoCodec::h264;
  int width = 0;
  int height = 0;
  int fps = 30;
  int keyframeInterval = 60;
  std::int64_t bitrate = 0;
};

}  // namespace kestrune
