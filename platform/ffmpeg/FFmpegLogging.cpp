/*
 * Sets libav's global log level so that messages less severe than warnings are dropped.
 */
#include "platform/ffmpeg/FFmpegLogging.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace kestrune::FFmpegLogging {

void showWarningsAndErrorsOnly() {
  av_log_set_level(AV_LOG_WARNING);
}

}  // namespace kestrune::FFmpegLogging
