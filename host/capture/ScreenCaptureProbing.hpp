#pragma once

#include <functional>

#include "host/capture/ScreenCaptureProbeState.hpp"

namespace kestrune {

// Tries whether screen capture really works; the answer comes on the main queue.
class ScreenCaptureProbing {
 public:
  virtual ~ScreenCaptureProbing() = default;
  virtual void probe(std::function<void(ScreenCaptureProbeState)> done) = 0;
};

}  // namespace kestrune
