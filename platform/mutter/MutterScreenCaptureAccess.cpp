#include "platform/mutter/MutterScreenCaptureAccess.hpp"

#include "platform/mutter/MutterDesktop.hpp"

namespace kestrune {

bool MutterScreenCaptureAccess::preflight() {
  return desktop_ && desktop_->isAvailable();
}

}  // namespace kestrune
