#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <set>

namespace kestrune {

// Tells our own posted input from the user's. X events carry no user data, but
// everything posted through XTEST comes from the server's XTEST slave devices,
// and XInput2 names the source device of each event. The one place where
// "posted by us" is decided, for the curtain and for tests.
class X11OwnEventTest {
 public:
  // Reads the XTEST devices of the server behind this connection; the
  // connection must have XInput2 2.0 or later.
  explicit X11OwnEventTest(Display* display);

  bool isOwnEvent(const XIDeviceEvent& event) const { return isOwnSource(event.sourceid); }
  bool isOwnEvent(const XIRawEvent& event) const { return isOwnSource(event.sourceid); }
  bool isOwnSource(int deviceID) const { return xtestDevices_.contains(deviceID); }
  bool isUsable() const { return !xtestDevices_.empty(); }

 private:
  std::set<int> xtestDevices_;
};

}  // namespace kestrune
