/*
 * Moves the pointer and posts one left click over a connection of its own, opened and closed
 * within the call.
 */
#include "tests/gui/XTestClick.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrune::test {

bool xtestClick(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool present = XTestQueryExtension(display, &event, &error, &major, &minor);
  if (present) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, 20);
    XTestFakeButtonEvent(display, 1, False, 40);
    // The requests wait in a client-side queue until XSync sends them and waits for the server to
    // process them.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return present;
}

}  // namespace kestrune::test
