#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrune {

// Which desktop backend serves the screen and input.
enum class DesktopBackend {
  x11,
  // GNOME's compositor on Wayland: PipeWire screen casts and its remote desktop.
  mutter,
  // A Wayland session whose compositor offers nothing the host can use.
  none,
};

// What the process's environment says about the desktop session.
struct DesktopSession {
  // $XDG_SESSION_TYPE, $WAYLAND_DISPLAY and $DISPLAY.
  std::string sessionType;
  std::string waylandDisplay;
  std::string x11Display;
  // An X display named on purpose (a test's Xvfb) wins over the session.
  std::string namedDisplay;

  static DesktopSession current(std::string namedDisplay);
};

struct DesktopChoice {
  DesktopBackend backend = DesktopBackend::x11;
  // Why the screen cannot be shared, when that is known at start.
  std::optional<std::string> problem;
};

// Chosen once at start: an X display named on purpose or an X11 session takes
// the X11 backend; a Wayland session takes GNOME's interfaces when the
// compositor offers them (asked only then), else nothing. On Wayland the X
// server, if any, is Xwayland: it sees only its own clients, so it is no way
// to the screen.
DesktopChoice chooseDesktop(const DesktopSession& session, const std::function<bool()>& mutterOffered);

}  // namespace kestrune
