#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <set>

namespace kestrune {

// Tells our own posted input from the user's. X events carry no user data, but
// XInput2 names the source device of each event, and everything a connection
// posts through XTEST comes from the XTEST slaves of that connection's client
// pointer (and of the keyboard paired with it). Only those two devices count
// as ours: any other program faking input uses its own master's XTEST slaves
// or, sharing ours, is indistinguishable anyway. The one place where "posted
// by us" is decided, for the curtain and for tests.
class X11OwnEventTest {
 public:
  // The XTEST slaves this connection's own fake input comes from; the server
  // must offer XInput2 2.0 or later.
  explicit X11OwnEventTest(Display* posting);
  // Devices read earlier, possibly on another connection to the same server.
  explicit X11OwnEventTest(std::set<int> devices) : xtestDevices_(std::move(devices)) {}

  bool isOwnEvent(const XIDeviceEvent& event) const { return isOwnSource(event.sourceid); }
  bool isOwnEvent(const XIRawEvent& event) const { return isOwnSource(event.sourceid); }
  bool isOwnSource(int deviceID) const { return xtestDevices_.contains(deviceID); }
  bool isUsable() const { return !xtestDevices_.empty(); }
  const std::set<int>& devices() const { return xtestDevices_; }

 private:
  std::set<int> xtestDevices_;
};

}  // namespace kestrune
