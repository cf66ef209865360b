#pragma once

#include <cstddef>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Renders an SVG wallpaper (plain or gzip-compressed) with librsvg, at the
// size the thumbnail needs rather than the picture's own: its longer side
// becomes longerSide pixels, its shape kept. Transparent parts show the
// thumbnail's backdrop colour. Nothing outside the document is loaded (it has
// no base location), so a picture cannot make the host open another file.
namespace RsvgWallpaperRenderer {

// Far above any desktop picture's drawing; the document tree grows with it.
inline constexpr std::size_t maximumDocumentSize = 32 * 1024 * 1024;

std::optional<WallpaperPicture> render(core::ByteView document, int longerSide);

}  // namespace RsvgWallpaperRenderer

}  // namespace kestrune
