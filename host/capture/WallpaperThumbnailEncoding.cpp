/*
 * Supplies the size tables, acceptance tests and entry points for the encode() loop in the header.
 * makeThumbnail() pairs the compact table with a byte limit the caller can lower, while
 * makeDeviceThumbnail() pairs the device table with a test against the whole control frame. Both
 * return nothing when no rendering passes, and fallbackThumbnail() steps down through simpler
 * pictures for callers that need a value. The only state is constant data built on first use.
 */
#include "host/capture/WallpaperThumbnailEncoding.hpp"

#include <algorithm>

#include "core/base/Base64.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/protocol/SessionFeatures.hpp"

namespace kestrune::WallpaperThumbnailEncoding {

const std::vector<Rendering>& compactTable() {
  // The order is the preference: encode() takes the first JPEG that passes, so 240x150 at quality
  // 0.14 wins over 192x120 at 0.45.
  static const std::vector<Rendering> table = {
      {240, 150, {0.78, 0.70, 0.62, 0.54, 0.45, 0.36, 0.28, 0.20, 0.14}},
      {192, 120, {0.45, 0.32, 0.20, 0.14}},
      {160, 100, {0.36, 0.24, 0.14}},
  };
  return table;
}

const std::vector<Rendering>& deviceTable() {
  // A picture that fits nowhere costs up to three renders and twenty JPEG encodes before encode()
  // gives up.
  static const std::vector<Rendering> table = {
      {480, 300, {0.86, 0.80, 0.74, 0.66, 0.58, 0.50, 0.42, 0.34, 0.26, 0.18, 0.12}},
      {384, 240, {0.62, 0.48, 0.34, 0.22, 0.14}},
      {320, 200, {0.48, 0.32, 0.20, 0.14}},
  };
  return table;
}

std::string sha256Hex(core::ByteView bytes) {
  const auto digest = core::Crypto::sha256(bytes);
  return core::digestHexString(digest);
}

std::size_t compactByteLimit(std::size_t maxBytes) {
  // A limit of 0 becomes 1024 and one of 20000 becomes 12288; the placeholder's 8192 passes
  // unchanged.
  return std::clamp(maxBytes, compactMinimumBytes, compactMaximumBytes);
}

std::size_t escapedBase64Length(const std::string& base64) {
  // Each slash gains one backslash, so "a/b/" counts as 6 characters.
  return base64.size() + static_cast<std::size_t>(std::count(base64.begin(), base64.end(), '/'));
}

bool acceptsCompact(const core::Bytes& jpeg, std::size_t byteLimit) {
  if (jpeg.empty() || jpeg.size() > byteLimit) return false;
  // Base64 turns 3 bytes into 4 characters, so a JPEG at the highest byte limit, 12288, gives
  // exactly the 16384 allowed here.
  return core::base64Encode(jpeg).size() <= compactMaximumBase64;
}

bool acceptsDevice(const core::Bytes& jpeg) {
  if (!core::SessionFeatures::isValidWallpaperThumbnail(jpeg)) return false;
  // This leaves 65024 characters for the escaped text, which is 48768 JPEG bytes when the text
  // holds no slash; every slash lowers that by one character.
  return escapedBase64Length(core::base64Encode(jpeg)) + controlFrameMargin <= controlFrameBytes;
}

WallpaperThumbnail thumbnailOf(const core::Bytes& jpeg, bool isFallback) {
  // The hash and the byte count describe the JPEG itself, not its base64 text.
  return {sha256Hex(jpeg), core::base64Encode(jpeg), jpeg.size(), isFallback};
}

std::optional<WallpaperThumbnail> makeThumbnail(WallpaperImaging& imaging, const WallpaperPicture& picture,
                                                bool isFallback, std::size_t maxBytes) {
  const auto limit = compactByteLimit(maxBytes);
  return encode(imaging, picture, compactTable(), isFallback,
                [limit](const core::Bytes& jpeg) { return acceptsCompact(jpeg, limit); });
}

std::optional<WallpaperThumbnail> makeDeviceThumbnail(WallpaperImaging& imaging,
                                                      const WallpaperPicture& picture) {
  return encode(imaging, picture, deviceTable(), false,
                [](const core::Bytes& jpeg) { return acceptsDevice(jpeg); });
}

const core::Bytes& storedLastResortJpeg() {
  static const core::Bytes bytes = {
      0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
      0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08,
      0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d, 0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12,
      0x13, 0x0f, 0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d, 0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20,
      0x22, 0x2c, 0x23, 0x1c, 0x1c, 0x28, 0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27,
      0x39, 0x3d, 0x38, 0x32, 0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x01,
      0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x14,
      0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x3f, 0xff, 0xd9};
  return bytes;
}

WallpaperThumbnail fallbackThumbnail(WallpaperImaging& imaging, const std::string& seed) {
  if (const auto picture = imaging.drawPlaceholder(WallpaperPlaceholderDesign::forSeed(seed))) {
    // The drawn placeholder has to pass the compact test at 8192 bytes. The plain picture below
    // skips that test and only has to give a JPEG that is not empty.
    if (auto thumbnail = makeThumbnail(imaging, *picture, true, placeholderMaxBytes)) return *thumbnail;
  }
  if (const auto plain = imaging.fill(16, 10, lastResortColour)) {
    const auto jpeg = imaging.jpeg(*plain, lastResortQuality);
    if (jpeg && !jpeg->empty()) return thumbnailOf(*jpeg, true);
  }
  // This step uses no imaging call, so a thumbnail comes back even when drawing and encoding both
  // fail.
  return thumbnailOf(storedLastResortJpeg(), true);
}

}  // namespace kestrune::WallpaperThumbnailEncoding
