#pragma once

#include <cstdint>
#include <optional>

#include "core/audio/AudioCodec.hpp"
#include "core/base/Uuid.hpp"
#include "core/protocol/PixelSize.hpp"
#include "core/video/AdaptiveVideoPlan.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoCodec.hpp"
#include "core/video/VideoPreferences.hpp"

namespace kestrune {

// One requested stream of a session.
struct MediaRequest {
  core::Uuid peerID;
  std::uint32_t display = 0;
  core::PixelSize viewport;
  core::VideoPreferences preferences;
  bool audio = false;
  bool adaptive = false;
  std::optional<core::ClientVideoLimits> client;
  core::ClientVideoLimits host;
  std::int64_t network = 0;
  std::int64_t safety = 0;
  std::optional<core::AdaptiveVideoPlan> plan;
  core::VideoCodec videoCodec = core::VideoCodec::h264;
  core::AudioCodec audioCodec = core::AudioCodec::pcm16;
  std::uint64_t revision = 0;

  // Same stream for the device: the levels, limits and revision that led to it
  // do not count.
  bool describesSameStream(const MediaRequest& other) const {
    return peerID == other.peerID && display == other.display && viewport == other.viewport &&
           preferences == other.preferences && audio == other.audio && plan == other.plan &&
           videoCodec == other.videoCodec && audioCodec == other.audioCodec;
  }
};

}  // namespace kestrune
