/*
 * Opens a connection for the length of one call and asks the server for both extensions; with no
 * name given and DISPLAY unset or empty, it fails before trying to connect.
 */
#include "platform/x11/X11ScreenCaptureAccess.hpp"

#include <cstdlib>

#include "platform/x11/X11Connection.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace kestrune {

bool X11ScreenCaptureAccess::preflight() {
  const char* display = std::getenv("DISPLAY");
  if (displayName_.empty() && (!display || !*display)) return false;
  auto connection = X11Connection::open(displayName_);
  if (!connection) return false;
  int eventBase = 0;
  int errorBase = 0;
  return XShmQueryExtension(connection->get()) &&
         XRRQueryExtension(connection->get(), &eventBase, &errorBase);
}

}  // namespace kestrune
