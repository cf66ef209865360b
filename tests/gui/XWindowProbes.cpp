/*
 * Reads pixels and geometry back from the X server, both in root window coordinates, so a box can
 * be used to index a grab.
 */
#include "tests/gui/XWindowProbes.hpp"

#include <QRect>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace kestrune::test {

QImage grabRoot(Display* display) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return {};
  QImage copy(attributes.width, attributes.height, QImage::Format_RGB32);
  for (int y = 0; y < attributes.height; ++y) {
    // XGetPixel hides the image's byte order and row layout. The mask keeps the low 24 bits, which
    // Format_RGB32 takes as 0xRRGGBB.
    for (int x = 0; x < attributes.width; ++x) copy.setPixel(x, y, XGetPixel(image, x, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return copy;
}

QRect screenBox(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to the root instead.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return QRect(x, y, attributes.width, attributes.height);
}

}  // namespace kestrune::test
