#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Decodes a wallpaper held in memory: JPEG (libjpeg), PNG (libpng) or SVG
// (librsvg). Dimensions are checked from the header before any pixel is
// decoded, so a small file claiming a huge picture is refused without
// allocating it. Large pictures are decoded at a reduced scale that still
// covers the thumbnail, within a fixed bound on their pixels and on the
// decoder's working memory; a JPEG's EXIF orientation is applied.
namespace WallpaperImageDecoder {

// Pictures held whole in memory (the root window's pixmap, an interlaced PNG).
inline constexpr int maximumSide = 16384;
inline constexpr std::size_t maximumPixels = 40'000'000;
// Pictures decoded at a reduced scale: the largest a JPEG can be on one side,
// and a bound on the pixels read, which bounds the time a decode takes.
inline constexpr int maximumScaledSide = 65500;
inline constexpr std::size_t maximumScaledPixels = 16384ull * 16384ull;
// What the JPEG decoder may hold at once (a progressive picture keeps all its
// coefficients): enough for an 8K camera picture.
inline constexpr std::size_t maximumWorkingMemory = 128 * 1024 * 1024;
// Pictures are decoded at the smallest scale whose longer side is still at least this.
inline constexpr int wantedLongerSide = 960;
// Past this many progressive scans a JPEG is refused rather than decoded on.
inline constexpr int maximumScans = 500;

std::optional<WallpaperPicture> decode(core::ByteView bytes);
std::optional<WallpaperPicture> decodeJpeg(core::ByteView bytes);
std::optional<WallpaperPicture> decodePng(core::ByteView bytes);
// Whether a picture of this size may be held whole.
bool acceptsDimensions(long width, long height);
// The EXIF orientation (1 to 8) a JPEG carries in its APP1 marker; 1 when it has none.
int exifOrientation(core::ByteView app1);
// The picture turned as an EXIF orientation says it is to be shown.
WallpaperPicture oriented(WallpaperPicture picture, int orientation);

}  // namespace WallpaperImageDecoder

}  // namespace kestrune
