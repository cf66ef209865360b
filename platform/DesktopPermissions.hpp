#pragma once

namespace kestrune {

// Whether the desktop lets this application see the screen and post input.
// Asking never prompts.
class DesktopPermissions {
 public:
  virtual ~DesktopPermissions() = default;
  virtual bool screenCaptureAllowed() = 0;
  virtual bool inputControlAllowed() = 0;
};

}  // namespace kestrune
