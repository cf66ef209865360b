#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/PlatformError.hpp"
#include "platform/ScreenStream.hpp"
#include "platform/ScreenStreamConfiguration.hpp"

namespace kestrune {

// What can be captured right now.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  std::vector<std::uint32_t> windows;
};

// The screen-capture service: lists what can be captured and opens streams.
class ScreenCapturer {
 public:
  using ContentCompletion = std::function<void(core::Expected<ShareableContent, PlatformError>)>;

  virtual ~ScreenCapturer() = default;

  // The completion runs on the main queue.
  virtual void shareableContent(ContentCompletion done) = 0;
  virtual core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
      const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
      std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) = 0;
};

}  // namespace kestrune
