#pragma once

#include <cstdint>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/PlatformError.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Displays as RandR sees them, the one list capture and input both read: each
// connected output driven by a CRTC, named by its output id, placed at the
// CRTC's rectangle of the root window.
core::Expected<std::vector<CaptureDisplay>, PlatformError> readX11Displays(X11Connection& connection);
// The root window's top-level windows, bottom to top.
std::vector<std::uint32_t> readX11TopLevelWindows(X11Connection& connection);

}  // namespace kestrune
