#pragma once

#include <optional>
#include <string>

#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// The background pixmap the desktop publishes on the root window
// (_XROOTPMAP_ID, else ESETROOT_PMAP_ID). It holds the wallpaper alone, never
// the windows above it. Each read opens its own connection, so any thread may call.
namespace X11RootBackground {

// The pixmap named now and its size: a property and a geometry request, no pixels.
std::optional<WallpaperRootPixmap> pixmap(const std::string& displayName);
// The pixels of that pixmap, while it exists with that size.
std::optional<WallpaperPicture> read(const std::string& displayName, const WallpaperRootPixmap& pixmap);

}  // namespace X11RootBackground

}  // namespace kestrune
