#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/PlatformError.hpp"
#include "platform/ScreenFrame.hpp"

namespace kestrune {

// Where a screen stream delivers; both are called on the main queue.
struct ScreenStreamSink {
  std::function<void(ScreenFrame)> onFrame;
  // The stream stopped by itself, with the service's description of why.
  std::function<void(std::string)> onStopped;
};

// One running capture of one display. Completions run on the main queue.
class ScreenStream {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;

  virtual ~ScreenStream() = default;

  virtual void startCapture(Completion done) = 0;
  // After the completion no frame of this stream reaches the sink.
  virtual void stopCapture(Completion done) = 0;
  virtual void updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) = 0;
};

}  // namespace kestrune
