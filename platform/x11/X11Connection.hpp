#pragma once

#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace kestrune {

// One connection to an X server, closed with its owner.
class X11Connection {
 public:
  // Opens the named display, or $DISPLAY when the name is empty; check isOpen().
  explicit X11Connection(const std::string& displayName = {});

  bool isOpen() const { return display_ != nullptr; }
  Display* get() const { return display_.get(); }

 private:
  struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  std::unique_ptr<Display, Closer> display_;
};

}  // namespace kestrune
