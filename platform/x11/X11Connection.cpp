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

// Xlib's own handler of a lost server ends the process before any display's
// exit handler is asked; returning lets each display's exit handler decide
// (ours marks the connection lost, Xlib's default one still ends the process).
int passLostServerOn(Display*) {
  return 0;
}

Display* openDisplay(const std::string& displayName) {
  // Xlib's default handler ends the process on any protocol error (a refused
  // shared-memory attach, a window gone meanwhile); the host must live on.
  static std::once_flag quietErrors;
  std::call_once(quietErrors, [] {
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(passLostServerOn);
  });
  return XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
}

}  // namespace

X11Connection::X11Connection(const std::string& displayName)
    : lost_(std::make_unique<std::atomic<bool>>(false)), display_(openDisplay(displayName)) {
  if (display_) XSetIOErrorExitHandler(display_.get(), markLost, lost_.get());
}

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName) {
  auto connection = std::make_unique<X11Connection>(displayName);
  if (!connection->isOpen()) return nullptr;
  return connection;
}

void X11Connection::enableThreads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

void X11Connection::abandonIfLost() {
  if (!lost()) return;
  static_cast<void>(display_.release());
}

int X11Connection::takeLastError() {
  const int code = lastError;
  lastError = 0;
  return code;
}

}  // namespace kestrune
