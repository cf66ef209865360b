#pragma once

#include <set>

namespace kestrune {

// Which input seen anywhere on the desktop lifts the privacy curtain: Esc or a
// mouse button press by the person at the computer. Input we posted ourselves
// (from our own XTEST devices) never does, nor do key releases, other keys,
// pointer motion or the wheel (buttons 4 to 7 in X).
struct CurtainDismissRule {
  enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };

  int escapeKeyCode = 0;
  std::set<int> ownDevices;

  bool dismisses(Kind kind, int detail, int sourceDevice) const;
};

}  // namespace kestrune
