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
// librsvg cannot be stopped once drawing, so its work is bounded beforehand
// by the number of elements the document draws.
namespace RsvgWallpaperRenderer {

// Far above any desktop picture's drawing; the document tree grows with it.
// An SVGZ document is bounded by this once unpacked.
inline constexpr std::size_t maximumDocumentSize = 32 * 1024 * 1024;
// The elements drawn once references are followed (see SvgExpansion): the
// desktop pictures of Debian and GNOME draw about a thousand, and librsvg
// draws this many simple shapes in a fraction of a second. A document past
// it is refused before librsvg reads it.
inline constexpr std::size_t maximumExpandedElements = 50'000;

std::optional<WallpaperPicture> render(core::ByteView document, int longerSide);

}  // namespace RsvgWallpaperRenderer

}  // namespace kestrune
