#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace kestrune {

// One connection to an X server, closed with its owner. A lost server marks the
// connection lost instead of ending the process, as Xlib would by default.
class X11Connection {
 public:
  // Empty name: $DISPLAY. Null when the server cannot be reached.
  static std::unique_ptr<X11Connection> open(const std::string& name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return lost_->load(); }
  // The code of the last X protocol error on this thread since the previous call (0 = none).
  static int takeLastError();

 private:
  explicit X11Connection(Display* display);

  Display* display_;
  std::unique_ptr<std::atomic<bool>> lost_;
};

}  // namespace kestrune
