/*
 * Draws a one-colour pixmap, publishes its id on the root window and keeps the X connection open,
 * since the server frees a client's pixmaps when it disconnects. If the display cannot be opened,
 * nothing is shown and the destructor has nothing to do.
 */
#include "tests/support/interop/RootBackgroundPixmap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrune::test {

RootBackgroundPixmap::RootBackgroundPixmap(const std::string& displayName, int width, int height,
                                           std::uint32_t rgb) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), DefaultDepth(display, screen));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display, gc);
  const Atom atom = XInternAtom(display, "_XROOTPMAP_ID", False);
  // Format 32 makes Xlib read each item as a C long, the size of a Pixmap id, so its address can
  // be passed directly.
  XChangeProperty(display, root, atom, XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pixmap), 1);
  XSync(display, False);
  display_ = display;
}

RootBackgroundPixmap::~RootBackgroundPixmap() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace kestrune::test
