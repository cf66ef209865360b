#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Decodes a wallpaper held in memory: JPEG (libjpeg), PNG (libpng), WebP
// (libwebp) or SVG (librsvg). Dimensions are checked from the header before
// any pixel is decoded, so a small file claiming a huge picture is refused
// without allocating it. Large pictures are decoded at a reduced scale that
// still covers the thumbnail, within a fixed bound on the decoder's working
// memory and on its work: a decode reads every pixel of the picture, however
// small the result, so what a picture may hold is bounded by the time reading
// it takes, not only by the memory its result needs. A JPEG's EXIF
// orientation is applied.
namespace WallpaperImageDecoder {

// Pictures held whole in memory (the root window's pixmap).
inline constexpr int maximumSide = 16384;
inline constexpr std::size_t maximumPixels = 40'000'000;
// Pictures decoded at a reduced scale: the largest a JPEG can be on one side,
// and a bound on the pixels read. A JPEG scaled by its decoder skips most of
// the work for each pixel, so this bound is the widest.
inline constexpr int maximumScaledSide = 65500;
inline constexpr std::size_t maximumScaledPixels = 16384ull * 16384ull;
// What the JPEG decoder may hold at once (a progressive picture keeps all its
// coefficients): enough for an 8K camera picture.
inline constexpr std::size_t maximumWorkingMemory = 128 * 1024 * 1024;
// A PNG's work: every pixel is inflated, unfiltered, expanded and averaged
// however small the result, and 16-bit samples double what zlib inflates.
// Within these a decode takes well under a second: 6K pictures (6016 × 3384)
// at 8 bits a sample and 5K ones at 16 bits are accepted, 8K ones refused.
// Interlaced pictures are bounded the same way: their passes are read
// without holding the picture.
inline constexpr std::size_t maximumPngPixels = 24'000'000;
inline constexpr std::size_t maximumPngDataBytes = 96'000'000;
// A WebP's work and memory: each pixel is decoded before it is scaled, and a
// lossless picture holds all of its own, 4 bytes each, within the JPEG
// decoder's working memory. GNOME's pictures are 4096 × 4096; an 8K one fits too.
inline constexpr std::size_t maximumWebpPixels = maximumWorkingMemory / 4;
// Pictures are decoded at the smallest scale whose longer side is still at least this.
inline constexpr int wantedLongerSide = 960;
// Past this many progressive scans a JPEG is refused rather than decoded on.
inline constexpr int maximumScans = 500;

// Any of the four kinds, told apart by their first bytes. Built without SVG
// (the picture decoder program for the other kinds, which then never loads
// librsvg and the text stack it pulls in), an SVG is refused.
std::optional<WallpaperPicture> decode(core::ByteView bytes);
// Text that opens with markup (after an optional byte-order mark and white
// space), or gzip data: what an SVG or SVGZ file holds, and what decode
// hands to librsvg.
bool looksLikeSvg(core::ByteView bytes);
std::optional<WallpaperPicture> decodeJpeg(core::ByteView bytes);
std::optional<WallpaperPicture> decodePng(core::ByteView bytes);
// Still pictures only: an animation is refused.
std::optional<WallpaperPicture> decodeWebp(core::ByteView bytes);
// Whether a PNG of this size and stored depth (bits a pixel, all channels) is within the work bound.
bool pngWithinWork(std::uint64_t width, std::uint64_t height, int bitsPerPixel);
// Whether a WebP of this size is within the work bound.
bool webpWithinWork(long width, long height);
// Whether a picture of this size may be held whole.
bool acceptsDimensions(long width, long height);
// The EXIF orientation (1 to 8) a JPEG carries in its APP1 marker; 1 when it has none.
int exifOrientation(core::ByteView app1);
// The picture turned as an EXIF orientation says it is to be shown.
WallpaperPicture oriented(WallpaperPicture picture, int orientation);

}  // namespace WallpaperImageDecoder

}  // namespace kestrune
