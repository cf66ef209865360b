#pragma once

#include <QImage>
#include <QRect>

// Xlib last: its macros (Bool, Status) clash with Qt's headers.
#include "tests/support/interop/TopLevelWindows.hpp"

namespace kestrune::test {

// What a person at the screen sees of the app's windows, beside finding and
// closing them (TopLevelWindows).

// The whole screen.
QImage grabRoot(Display* display);
// The window's box on the screen.
QRect screenBox(Display* display, Window window);

}  // namespace kestrune::test
