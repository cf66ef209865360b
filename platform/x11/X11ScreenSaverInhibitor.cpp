/*
 * Suspends the X screen saver for as long as a token lives. begin opens a separate connection for
 * each token and hands it over, since the suspend belongs to the connection that asked for it.
 * screenSaverActive is a one-off query on a connection that ends with the call.
 */
#include "platform/x11/X11ScreenSaverInhibitor.hpp"

#include <X11/extensions/scrnsaver.h>

#include "platform/x11/X11Connection.hpp"

namespace kestrune {
namespace {

// Version 1.0 fails here, while 1.1 and 2.0 pass.
bool hasSuspend(Display* display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XScreenSaverQueryExtension(display, &event, &error)) return false;
  if (!XScreenSaverQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 1);
}

class SuspendToken final : public SleepInhibiting::Token {
 public:
  explicit SuspendToken(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  SuspendToken(const SuspendToken&) = delete;
  SuspendToken& operator=(const SuspendToken&) = delete;
  ~SuspendToken() override {
    if (!connection_->lost()) {
      // The member is destroyed after this body, so the connection is still open here.
      XScreenSaverSuspend(connection_->get(), False);
      XSync(connection_->get(), False);
    }
  }

 private:
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace

X11ScreenSaverInhibitor::X11ScreenSaverInhibitor(std::string displayName)
    : displayName_(std::move(displayName)) {}

std::unique_ptr<SleepInhibiting::Token> X11ScreenSaverInhibitor::begin(const std::string&) {
  auto connection = X11Connection::open(displayName_);
  if (!connection || !hasSuspend(connection->get())) return nullptr;
  XScreenSaverSuspend(connection->get(), True);
  // Waits for the server, so that an error caused by the suspend is in before it is checked.
  XSync(connection->get(), False);
  if (X11Connection::takeLastError() != 0 || connection->lost()) return nullptr;
  return std::make_unique<SuspendToken>(std::move(connection));
}

std::optional<bool> X11ScreenSaverInhibitor::screenSaverActive(const std::string& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return std::nullopt;
  int event = 0;
  int error = 0;
  if (!XScreenSaverQueryExtension(connection->get(), &event, &error)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  // Stays empty when the query fails, which is not the same as a saver that is off.
  std::optional<bool> active;
  if (XScreenSaverQueryInfo(connection->get(), DefaultRootWindow(connection->get()), info))
    active = info->state == ScreenSaverOn;
  XFree(info);
  return active;
}

}  // namespace kestrune
