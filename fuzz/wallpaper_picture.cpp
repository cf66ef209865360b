#include <cstddef>
#include <cstdint>

#include "platform/imagefile/WallpaperImageDecoder.hpp"

// Whatever the bytes (JPEG, PNG, WebP or SVG by their first bytes), a decode
// ends, and a picture it gives is whole: its size matches its pixels, within
// what may be held in memory, with the unused top byte clear.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const auto picture = WallpaperImageDecoder::decode(core::ByteView(data, size));
  if (!picture) return 0;
  if (picture->isEmpty()) __builtin_trap();
  if (picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height) __builtin_trap();
  if (!WallpaperImageDecoder::acceptsDimensions(picture->width, picture->height)) __builtin_trap();
  for (const auto pixel : picture->pixels) {
    if (pixel & 0xFF000000u) __builtin_trap();
  }
  return 0;
}
