/*
 * Takes the default thread count from frameWorkThreads and opens a new, independent session per
 * request, handing on the factory's thread count and reopen spacing.
 */
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"

#include "platform/ffmpeg/FFmpegVideoEncoderSession.hpp"
#include "platform/posix/UsableCores.hpp"

namespace kestrune {

int FFmpegVideoEncoderFactory::threadsForThisMachine() {
  return frameWorkThreads();
}

core::Expected<std::unique_ptr<VideoEncoderSession>, std::int32_t> FFmpegVideoEncoderFactory::makeSession(
    const VideoEncoderSettings& settings) {
  return FFmpegVideoEncoderSession::make(settings, threads_, reopenSpacing_);
}

}  // namespace kestrune
