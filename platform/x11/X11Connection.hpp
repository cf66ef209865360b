#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace kestrune {

// One connection to an X server, closed with its owner. A lost server marks the
// connection lost instead of ending the process, as Xlib would by default, and
// protocol errors are recorded instead of ending it.
class X11Connection {
 public:
  // Opens the named display, or $DISPLAY when the name is empty; check isOpen().
  explicit X11Connection(const std::string& displayName = {});
  // Null when the server cannot be reached.
  static std::unique_ptr<X11Connection> open(const std::string& displayName);
  // Makes Xlib safe to use from several threads at once (the capture thread,
  // the input poster, a GUI toolkit on the main thread). Must run before any
  // other Xlib call of the process.
  static void enableThreads();

  bool isOpen() const { return display_ != nullptr; }
  Display* get() const { return display_.get(); }
  bool lost() const { return lost_->load(); }
  // Lets go of a lost connection without closing it: Xlib can wait forever
  // on a display whose server went away under another thread's read, so its
  // memory is left rather than risk a hang. Does nothing to a live one.
  void abandonIfLost();
  // The code of the last X protocol error on this thread since the previous call (0 = none).
  static int takeLastError();

 private:
  struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  std::unique_ptr<std::atomic<bool>> lost_;
  std::unique_ptr<Display, Closer> display_;
};

}  // namespace kestrune
