#pragma once

namespace kestrune {

// Whether this session lets the application capture the screen at all.
class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  virtual bool preflight() = 0;
};

}  // namespace kestrune
