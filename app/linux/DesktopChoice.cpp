/*
 * Snapshots the session's environment variables, then picks a backend from them, calling out only
 * to ask whether Mutter is offered.
 */
#include "app/linux/DesktopChoice.hpp"

#include <cstdlib>

namespace kestrune {

namespace {

// Unset and empty variables both give an empty string, so the choice treats them alike.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

DesktopSession DesktopSession::current(std::string namedDisplay) {
  return {variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY"), variable("DISPLAY"),
          std::move(namedDisplay)};
}

DesktopChoice chooseDesktop(const DesktopSession& session, const std::function<bool()>& mutterOffered) {
  if (!session.namedDisplay.empty()) return {DesktopBackend::x11, std::nullopt};
  // The session type outranks the socket name: "x11" with WAYLAND_DISPLAY set stays X11, while
  // "tty" with it set counts as Wayland.
  const bool wayland =
      session.sessionType == "wayland" || (session.sessionType != "x11" && !session.waylandDisplay.empty());
  if (!wayland) {
    if (session.x11Display.empty())
      return {DesktopBackend::x11, "no X display (DISPLAY is not set): the screen cannot be shared"};
    return {DesktopBackend::x11, std::nullopt};
  }
  // An empty callback counts as not offered.
  if (mutterOffered && mutterOffered()) return {DesktopBackend::mutter, std::nullopt};
  return {DesktopBackend::none,
          "this Wayland desktop offers no screen sharing the host can use (GNOME's remote desktop interfaces "
          "are needed): the screen cannot be shared"};
}

}  // namespace kestrune
