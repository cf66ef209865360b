#pragma once

#include <optional>

#include <QImage>
#include <QRect>

// Xlib last: its macros (Bool, Status) clash with Qt's headers.
#include <X11/Xlib.h>

namespace kestrune::test {

// Windows of other processes (the app started as a program) seen through
// Xlib, as a window manager or a person at the screen would.

// The first mapped top-level window named `name`, searched one level below the root.
std::optional<Window> findWindow(Display* display, const char* name);
// The whole screen.
QImage grabRoot(Display* display);
// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW).
void askToClose(Display* display, Window window);
// The window's box on the screen.
QRect screenBox(Display* display, Window window);

}  // namespace kestrune::test
