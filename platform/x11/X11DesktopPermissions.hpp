#pragma once

#include <memory>

#include "platform/DesktopPermissions.hpp"
#include "platform/InputEventPosting.hpp"
#include "platform/ScreenCaptureAccess.hpp"

namespace kestrune {

// On X11 nothing is granted per application: the screen can be seen when the
// capture's access check passes (display reachable, MIT-SHM and RandR), and
// input can be posted when the poster found XTEST.
class X11DesktopPermissions final : public DesktopPermissions {
 public:
  X11DesktopPermissions(std::shared_ptr<ScreenCaptureAccess> access,
                        std::shared_ptr<InputEventPosting> poster)
      : access_(std::move(access)), poster_(std::move(poster)) {}

  bool screenCaptureAllowed() override { return access_ && access_->preflight(); }
  bool inputControlAllowed() override { return poster_ && poster_->isPermitted(); }

 private:
  std::shared_ptr<ScreenCaptureAccess> access_;
  std::shared_ptr<InputEventPosting> poster_;
};

}  // namespace kestrune
