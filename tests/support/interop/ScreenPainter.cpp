#include "tests/support/interop/ScreenPainter.hpp"

#include <unistd.h>

#include <X11/Xlib.h>

namespace kestrune::test {

ScreenPainter::ScreenPainter(const std::string& displayName) {
  thread_ = std::thread([this, displayName] {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    unsigned long step = 0;
    while (!stop_) {
      XSetForeground(display, gc, 0x202020);
      XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      XSetForeground(display, gc, 0x3060c0 + (step * 2654435761u & 0x3f3f3f));
      const int x = static_cast<int>((step * 24) % static_cast<unsigned long>(width - 200));
      const int y = static_cast<int>((step * 13) % static_cast<unsigned long>(height - 200));
      XFillRectangle(display, root, gc, x, y, 200, 200);
      XFlush(display);
      ++step;
      usleep(16'000);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  });
}

ScreenPainter::~ScreenPainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrune::test
