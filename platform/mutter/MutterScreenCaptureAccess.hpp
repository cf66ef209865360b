#pragma once

#include <memory>

#include "platform/ScreenCaptureAccess.hpp"

namespace kestrune {

class MutterDesktop;

// On GNOME's compositor a client of the session bus may record the screen
// without asking: access is there while the compositor offers its
// screen-cast and remote-desktop interfaces.
class MutterScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  explicit MutterScreenCaptureAccess(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}
  bool preflight() override;

 private:
  std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace kestrune
