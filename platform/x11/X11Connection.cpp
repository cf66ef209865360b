#include "platform/x11/X11Connection.hpp"

#include <mutex>

namespace kestrune {

namespace {

thread_local int lastError = 0;

int recordError(Display*, XErrorEvent* event) {
  lastError = event->error_code;
  return 0;
}

void markLost(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
  // Xlib's default handler ends the process on any protocol error (a refused
  // shared-memory attach, a window gone meanwhile); the host must live on.
  static std::once_flag quietErrors;
  std::call_once(quietErrors, [] { XSetErrorHandler(recordError); });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display)
    : display_(display), lost_(std::make_unique<std::atomic<bool>>(false)) {
  XSetIOErrorExitHandler(display_, markLost, lost_.get());
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
}

int X11Connection::takeLastError() {
  const int code = lastError;
  lastError = 0;
  return code;
}

}  // namespace kestrune
