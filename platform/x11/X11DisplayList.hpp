#pragma once

#include <cstdint>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/PlatformError.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Displays as RandR sees them, the one list capture, input and the curtain
// read: each active RandR monitor (named by its first output's id, or by its
// name atom when it has no output) at its rectangle of the root window; on a
// server before RandR 1.5, each connected output driven by a CRTC.
core::Expected<std::vector<CaptureDisplay>, PlatformError> readX11Displays(X11Connection& connection);
// The root window's top-level windows, bottom to top.
std::vector<std::uint32_t> readX11TopLevelWindows(X11Connection& connection);

}  // namespace kestrune
