#pragma once

#include <memory>

#include "platform/ScreenCaptureAccess.hpp"

namespace kestrune {

class MutterDesktop;

// On GNOME's compositor a client of the session bus may record the screen
// without asking: access is there while the compositor offers its
// screen-cast and remote-desktop interfaces. Asked on the main thread (with
// every permission refresh), it answers from what the desktop last learnt.
class MutterScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  explicit MutterScreenCaptureAccess(std::shared_ptr<MutterDesktop> desktop);
  bool preflight() override;

 private:
  std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace kestrune
