#include "platform/x11/X11OwnEventTest.hpp"

#include <string_view>

namespace kestrune {

namespace {

// The X server names the slave devices it creates for XTEST after their master
// ("Virtual core XTEST pointer", "Virtual core XTEST keyboard").
bool isXTestDeviceName(std::string_view name) {
  return name.ends_with(" XTEST pointer") || name.ends_with(" XTEST keyboard");
}

}  // namespace

X11OwnEventTest::X11OwnEventTest(Display* display) {
  if (!display) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success) return;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return;
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    const bool slave = device.use == XISlavePointer || device.use == XISlaveKeyboard;
    if (slave && device.name && isXTestDeviceName(device.name)) xtestDevices_.insert(device.deviceid);
  }
  XIFreeDeviceInfo(devices);
}

}  // namespace kestrune
