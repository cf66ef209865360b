#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/RemoteDisplay.hpp"

namespace kestrune {

// What the host model asks of the capture engine while serving and ending a
// session. Completions run on the main thread. The media requests of a
// session use the engine directly.
class ScreenCapturing {
 public:
  virtual ~ScreenCapturing() = default;

  // Deactivates the current run at once and forgets the encoder ceilings.
  virtual void invalidate() = 0;
  // Stops and discards the current run; the completion runs once it has stopped.
  virtual void stop(std::function<void()> completion) = 0;
  virtual void updateExcludedWindows(const std::set<std::uint32_t>& windows,
                                     std::function<void()> completion) = 0;
  // The shareable displays; an empty list with an error text when they cannot be read.
  virtual void displays(
      std::function<void(std::vector<core::RemoteDisplay>, std::string error)> completion) = 0;
};

}  // namespace kestrune
