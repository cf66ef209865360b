/*
 * Starts the desktop's watch at construction, so that a later check only reads what is already
 * known; without a desktop the answer is no.
 */
#include "platform/mutter/MutterScreenCaptureAccess.hpp"

#include "platform/mutter/MutterDesktop.hpp"

namespace kestrune {

MutterScreenCaptureAccess::MutterScreenCaptureAccess(std::shared_ptr<MutterDesktop> desktop)
    : desktop_(std::move(desktop)) {
  if (desktop_) desktop_->watch();
}

bool MutterScreenCaptureAccess::preflight() {
  return desktop_ && desktop_->knownAvailable();
}

}  // namespace kestrune
