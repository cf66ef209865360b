#pragma once

#include <cstddef>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// What the picture decoder program hands back to the host: the decoded
// wallpaper reduced to what a thumbnail needs, and nothing else. The host
// trusts none of it: a reply is taken only when its header, its size and its
// byte count agree exactly and stay within the bound.
//
// Layout: the four bytes "KPIC", width and height as big-endian 32-bit
// numbers, then width × height pixels, each a little-endian 32-bit 0x00RRGGBB:
// the picture's own memory on this machine, copied whole rather than pixel
// by pixel (megabytes for each picture).
namespace ReducedPictureMessage {

inline constexpr std::size_t headerBytes = 12;
// Twice the longer side the thumbnails are rendered from: the reduced picture
// keeps the detail a 960-pixel thumbnail needs, and a reply is at most a few
// megabytes (about 14.7 MB for a square picture).
inline constexpr int maximumSide = 1920;
inline constexpr std::size_t maximumBytes =
    headerBytes + static_cast<std::size_t>(maximumSide) * maximumSide * 4;

// The picture averaged down by a whole factor until its longer side is at
// most maximumSide; a smaller picture is returned as it is.
WallpaperPicture reduced(WallpaperPicture picture);
// The decoder program's work on a file's bytes: decode, reduce. Nothing when
// the picture is refused.
std::optional<WallpaperPicture> decodeReduced(core::ByteView file);

core::Bytes encode(const WallpaperPicture& picture);
// The reply for the picture written whole to a file descriptor, false when a
// write fails. The pixels go out from the picture's own memory rather than
// from a copy: a fresh process pays a page fault for each page it first
// touches, and a copy touches megabytes more.
bool send(int fd, WallpaperPicture picture);
// Nothing unless the bytes are exactly one reply of a picture within the bound.
std::optional<WallpaperPicture> parse(core::ByteView reply);

}  // namespace ReducedPictureMessage

}  // namespace kestrune
