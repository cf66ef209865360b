#pragma once

#include <cstddef>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Decodes a JPEG (libturbojpeg) or PNG (libpng) wallpaper held in memory.
// Dimensions are checked from the header before any pixel is decoded, so a
// small file claiming a huge picture is refused without allocating it. Large
// JPEGs are decoded at a reduced scale that still covers the thumbnail.
namespace WallpaperImageDecoder {

inline constexpr int maximumSide = 16384;
inline constexpr std::size_t maximumPixels = 40'000'000;
// JPEGs are decoded at the smallest scale whose longer side is still at least this.
inline constexpr int wantedLongerSide = 960;

std::optional<WallpaperPicture> decode(core::ByteView bytes);
std::optional<WallpaperPicture> decodeJpeg(core::ByteView bytes);
std::optional<WallpaperPicture> decodePng(core::ByteView bytes);
bool acceptsDimensions(long width, long height);

}  // namespace WallpaperImageDecoder

}  // namespace kestrune
