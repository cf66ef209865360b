#pragma once

#include <optional>

#include <X11/Xlib.h>

namespace kestrune::test {

// Top-level windows of other processes (the app started as a program) seen
// through Xlib, as a window manager or a person at the screen would.

// The first mapped top-level window named `name`, searched one level below the root.
std::optional<Window> findWindow(Display* display, const char* name);
// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW).
void askToClose(Display* display, Window window);

}  // namespace kestrune::test
