/*
 * Checks the source device before the event kind, so input from an own device is refused whatever
 * it carries.
 */
#include "platform/x11/CurtainDismissRule.hpp"

namespace kestrune {

bool CurtainDismissRule::dismisses(Kind kind, int detail, int sourceDevice) const {
  if (ownDevices.contains(sourceDevice)) return false;
  switch (kind) {
    case Kind::keyPress:
      // A key code of 0 means unset and matches no key press.
      return escapeKeyCode != 0 && detail == escapeKeyCode;
    case Kind::buttonPress:
      return detail > 0 && (detail < 4 || detail > 7);
    default:
      return false;
  }
}

}  // namespace kestrune
