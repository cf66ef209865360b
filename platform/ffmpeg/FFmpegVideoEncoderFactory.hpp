#pragma once

#include <chrono>

#include "platform/VideoEncoderFactory.hpp"

namespace kestrune {

// Real-time encoders from libavcodec: libx264 for H.264 (constrained baseline),
// libx265 for HEVC Main and, for hevc444, Main 4:2:2 10-bit. Both take any
// frame rate, so a refusal is never one of the frame-rate refusals: it carries
// libavcodec's own status (AVERROR(EINVAL) for settings the encoder rejects).
class FFmpegVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  // Worker threads each encoder may use; the least time between two reopens
  // of an HEVC encoder for a rate change (see FFmpegVideoEncoderSession).
  explicit FFmpegVideoEncoderFactory(int threads = threadsForThisMachine(),
                                     std::chrono::milliseconds reopenSpacing = std::chrono::seconds(3))
      : threads_(threads), reopenSpacing_(reopenSpacing) {}

  // What the host takes on this machine (frameWorkThreads): each thread
  // encodes one slice of every picture.
  static int threadsForThisMachine();

  core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> makeSession(
      const VideoEncoderSettings& settings) override;

 private:
  int threads_;
  std::chrono::milliseconds reopenSpacing_;
};

}  // namespace kestrune
