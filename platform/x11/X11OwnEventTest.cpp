#include "platform/x11/X11OwnEventTest.hpp"

#include <string_view>

namespace kestrune {

namespace {

// The X server names the slave it creates for XTEST after its master
// ("Virtual core XTEST pointer", "Virtual core XTEST keyboard").
bool isXTestDeviceName(std::string_view name) {
  return name.ends_with(" XTEST pointer") || name.ends_with(" XTEST keyboard");
}

}  // namespace

X11OwnEventTest::X11OwnEventTest(Display* posting) {
  if (!posting) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(posting, "XInputExtension", &opcode, &event, &error)) return;
  int major = 2, minor = 0;
  if (XIQueryVersion(posting, &major, &minor) != Success) return;
  // XTEST input of a client goes through its client pointer's master pair.
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(posting, XIAllDevices, &count);
  if (!devices) return;
  int pointer = 0;
  if (!XIGetClientPointer(posting, None, &pointer) || pointer == 0) {
    // The server picks the first master pointer on this client's first use;
    // pick it now and make it so, so the answer cannot change later.
    for (int i = 0; i < count && pointer == 0; ++i) {
      if (devices[i].use == XIMasterPointer) pointer = devices[i].deviceid;
    }
    if (pointer != 0) XISetClientPointer(posting, None, pointer);
  }
  int keyboard = -1;
  for (int i = 0; i < count; ++i) {
    if (devices[i].deviceid == pointer && devices[i].use == XIMasterPointer) keyboard = devices[i].attachment;
  }
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    const bool ours = (device.use == XISlavePointer && device.attachment == pointer) ||
                      (device.use == XISlaveKeyboard && device.attachment == keyboard);
    if (ours && device.name && isXTestDeviceName(device.name)) xtestDevices_.insert(device.deviceid);
  }
  XIFreeDeviceInfo(devices);
}

}  // namespace kestrune
