#pragma once

#include <string>

#include "platform/ScreenCaptureAccess.hpp"

namespace kestrune {

// On X11 nothing asks the user: capture is possible when the display can be
// reached and offers shared-memory grabs and RandR. A Wayland session without
// an X server offers neither.
class X11ScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  // Empty name: $DISPLAY.
  explicit X11ScreenCaptureAccess(std::string displayName) : displayName_(std::move(displayName)) {}
  bool preflight() override;

 private:
  std::string displayName_;
};

}  // namespace kestrune
