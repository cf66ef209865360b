#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "host/capture/WallpaperThumbnail.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Turns a desktop picture into a thumbnail record: a JPEG tried at fixed sizes
// and falling qualities until one fits its destination's budget. The compact
// encoder serves the published presence record, the device encoder the message
// a device receives after login.
namespace WallpaperThumbnailEncoding {

struct Rendering {
  int width = 0;
  int height = 0;
  std::vector<double> qualities;
};

const std::vector<Rendering>& compactTable();
const std::vector<Rendering>& deviceTable();

inline constexpr std::size_t compactMinimumBytes = 1024;
inline constexpr std::size_t compactMaximumBytes = 12288;
inline constexpr std::size_t compactMaximumBase64 = 16384;
// A control frame carries at most this many JSON bytes; the rest of the
// message around the picture is kept within the margin.
inline constexpr std::size_t controlFrameBytes = 65536;
inline constexpr std::size_t controlFrameMargin = 512;
inline constexpr std::size_t placeholderMaxBytes = 8192;
inline constexpr double lastResortQuality = 0.6;
inline constexpr WallpaperColour lastResortColour{0.08, 0.22, 0.38, 1.0};

// Lower-case hexadecimal SHA-256 of the bytes: always 64 characters.
std::string sha256Hex(core::ByteView bytes);

// maxBytes held between the compact encoder's bounds.
std::size_t compactByteLimit(std::size_t maxBytes);
// Length of the base64 text once escaped inside a JSON string (each "/" as "\/").
std::size_t escapedBase64Length(const std::string& base64);
bool acceptsCompact(const core::Bytes& jpeg, std::size_t byteLimit);
bool acceptsDevice(const core::Bytes& jpeg);

WallpaperThumbnail thumbnailOf(const core::Bytes& jpeg, bool isFallback);

// Renders at each size of the table in order and tries its qualities from high
// to low, stopping at the first JPEG the acceptance test takes.
template <class Accept>
std::optional<WallpaperThumbnail> encode(WallpaperImaging& imaging, const WallpaperPicture& picture,
                                         const std::vector<Rendering>& table, bool isFallback,
                                         Accept accept) {
  if (picture.isEmpty()) return std::nullopt;
  for (const auto& rendering : table) {
    if (rendering.width <= 0 || rendering.height <= 0) continue;
    const auto bitmap = imaging.render(picture, rendering.width, rendering.height);
    if (!bitmap) continue;
    for (const double quality : rendering.qualities) {
      const auto jpeg = imaging.jpeg(*bitmap, quality);
      if (jpeg && accept(*jpeg)) return thumbnailOf(*jpeg, isFallback);
    }
  }
  return std::nullopt;
}

std::optional<WallpaperThumbnail> makeThumbnail(WallpaperImaging& imaging, const WallpaperPicture& picture,
                                                bool isFallback, std::size_t maxBytes);
std::optional<WallpaperThumbnail> makeDeviceThumbnail(WallpaperImaging& imaging,
                                                      const WallpaperPicture& picture);
// Always a thumbnail, marked as the fallback: the placeholder drawn from the
// seed, else a plain picture, else a stored one-pixel JPEG.
WallpaperThumbnail fallbackThumbnail(WallpaperImaging& imaging, const std::string& seed);
// A baseline JFIF picture of one grey pixel.
const core::Bytes& storedLastResortJpeg();

}  // namespace WallpaperThumbnailEncoding

}  // namespace kestrune
