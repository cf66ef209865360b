/*
 * Finds another client's window by its title among the root's direct children, and sends a window
 * the WM_PROTOCOLS close message, both over the caller's display connection.
 */
#include "tests/support/interop/TopLevelWindows.hpp"

#include <string>

#include <X11/Xutil.h>

namespace kestrune::test {

std::optional<Window> findWindow(Display* display, const char* name) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &title) && title) {
      // An unmapped window with the same title does not end the search.
      if (std::string(title) == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

void askToClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // XSendEvent only queues the message; unflushed, it could sit in the output buffer while the
  // caller waits for the window to go.
  XFlush(display);
}

}  // namespace kestrune::test
