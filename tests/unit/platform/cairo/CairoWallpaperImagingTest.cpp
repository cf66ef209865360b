/*
 * Checks the path from a wallpaper picture to a thumbnail: scaling and cropping, drawing a
 * placeholder from a seed, JPEG encoding, and decoding the result again. Small solid or banded
 * pictures are built in memory, so the expected colour at a sampled pixel is known in advance. The
 * last test feeds the decoder damaged data and headers with huge dimensions, and expects no
 * picture from them.
 */
#include <gtest/gtest.h>

#include "core/base/Base64.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"

namespace kestrune {
namespace {

namespace Encoding = WallpaperThumbnailEncoding;

WallpaperPicture solid(int w, int h, std::uint32_t rgb) {
  return {w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, rgb)};
}

// Pixels are stored row by row without padding; x and y are not checked against the size.
std::uint32_t at(const WallpaperPicture& p, int x, int y) {
  return p.pixels[static_cast<std::size_t>(y) * p.width + x];
}

// Compares the three colour channels one by one and ignores the top byte, so an alpha value there
// makes no difference. The tolerance absorbs scaling and JPEG losses.
bool near(std::uint32_t pixel, std::uint32_t rgb, int tolerance = 24) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((rgb >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

TEST(CairoWallpaperImaging, TheSameSeedDrawsTheSamePlaceholderBytes) {
  CairoWallpaperImaging imaging;
  const auto a = Encoding::fallbackThumbnail(imaging, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  const auto b = Encoding::fallbackThumbnail(imaging, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.isFallback);
  EXPECT_LE(a.rawByteCount, Encoding::placeholderMaxBytes);
  // "a" and "b" have digests starting with different bytes (0xca, 0x3e): other colours.
  EXPECT_NE(Encoding::fallbackThumbnail(imaging, "a").hash, Encoding::fallbackThumbnail(imaging, "b").hash);
  const auto design = WallpaperPlaceholderDesign::forSeed("a");
  // The design's parameter is the first digest byte scaled to 0..1: 0xca is 202, and 202 / 255 is
  // about 0.79.
  EXPECT_DOUBLE_EQ(design.t, 0xca / 255.0);
  EXPECT_EQ(design, WallpaperPlaceholderDesign::forSeed("a"));

  const auto drawn = imaging.drawPlaceholder(design);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->width, 240);
  EXPECT_EQ(drawn->height, 150);
}

TEST(CairoWallpaperImaging, APictureCoversTheThumbnailCroppedNeverStretched) {
  CairoWallpaperImaging imaging;
  // A very wide picture: red outer thirds, green middle third. Covering
  // 240 × 150 keeps only part of the middle: all green.
  WallpaperPicture wide = solid(3000, 300, 0xFF0000);
  for (int y = 0; y < 300; ++y)
    for (int x = 1000; x < 2000; ++x) wide.pixels[static_cast<std::size_t>(y) * 3000 + x] = 0x00FF00;
  // Covering scales by the larger ratio, here 150 / 300 = 0.5, so 240 output columns need 480
  // source columns. Centred, those are 1260 to 1740, well inside the green third. Stretching would
  // show red at both edges.
  const auto rendered = imaging.render(wide, 240, 150);
  ASSERT_TRUE(rendered);
  for (int x : {0, 120, 239}) EXPECT_TRUE(near(at(*rendered, x, 75), 0x00FF00)) << x;
  // A tall picture with blue top and bottom bands loses them.
  WallpaperPicture tall = solid(100, 2000, 0x0000FF);
  for (int y = 500; y < 1500; ++y)
    for (int x = 0; x < 100; ++x) tall.pixels[static_cast<std::size_t>(y) * 100 + x] = 0xFFFF00;
  // Here the width decides: 240 / 100 = 2.4, so 150 output rows show about 62 source rows around
  // row 1000, all within the yellow band.
  const auto cropped = imaging.render(tall, 240, 150);
  ASSERT_TRUE(cropped);
  for (int y : {0, 75, 149}) EXPECT_TRUE(near(at(*cropped, 120, y), 0xFFFF00)) << y;
  // A zero dimension in the source or in the target gives no picture.
  EXPECT_FALSE(imaging.render(WallpaperPicture{0, 10, {}}, 240, 150));
  EXPECT_FALSE(imaging.render(solid(10, 10, 0), 0, 150));
}

TEST(CairoWallpaperImaging, JpegsRoundTripThroughTheDecoder) {
  CairoWallpaperImaging imaging;
  const auto thumbnail = Encoding::makeDeviceThumbnail(imaging, solid(1920, 1080, 0x3366CC));
  ASSERT_TRUE(thumbnail);
  EXPECT_FALSE(thumbnail->isFallback);
  const auto bytes = core::base64Decode(thumbnail->base64);
  ASSERT_TRUE(bytes);
  // The hash covers the JPEG bytes themselves, not their base64 text.
  EXPECT_EQ(thumbnail->hash, Encoding::sha256Hex(*bytes));
  const auto decoded = WallpaperImageDecoder::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 480);
  EXPECT_EQ(decoded->height, 300);
  EXPECT_TRUE(near(at(*decoded, 240, 150), 0x3366CC, 8));
}

// The bitwise CRC-32 that PNG chunks carry. Subtracting the low bit from zero gives a mask of all
// ones or all zeros, which applies the polynomial only when that bit was set.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG with a valid signature and IHDR claiming the given size, and no pixels.
core::Bytes pngHeader(std::uint32_t width, std::uint32_t height) {
  core::Bytes bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto value : {width, height})
    for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  for (std::uint8_t b : {8, 2, 0, 0, 0}) bytes.push_back(b);
  // Skips the 8 signature bytes and the 4 length bytes; the checksum covers the 4 type bytes and
  // 13 data bytes. It has to be right, or the decoder could refuse the header for its checksum and
  // not for its size.
  const auto crc = crc32Of(bytes.data() + 12, 17);
  for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
  return bytes;
}

TEST(WallpaperImageDecoder, DamagedOrHugeInputsGiveNothing) {
  CairoWallpaperImaging imaging;
  const auto good = imaging.jpeg(solid(64, 40, 0x808080), 0.8);
  ASSERT_TRUE(good);
  // The undamaged picture must decode first, so that the failures below come from the damage.
  ASSERT_TRUE(WallpaperImageDecoder::decode(*good));

  auto truncated = *good;
  truncated.resize(truncated.size() / 2);
  auto corrupt = *good;
  // Starts a third of the way in and spares the last two bytes, so the beginning and the end
  // marker stay intact.
  for (std::size_t i = corrupt.size() / 3; i < corrupt.size() - 2; i += 7) corrupt[i] ^= 0x5A;
  // The same JPEG claiming 60,000 × 60,000 pixels in its frame header.
  auto bomb = *good;
  for (std::size_t i = 0; i + 8 < bomb.size(); ++i) {
    if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0) {
      // After the FF C0 marker come two length bytes and one precision byte, then height and
      // width, high byte first. 0xEA60 is 60,000.
      bomb[i + 5] = 0xEA, bomb[i + 6] = 0x60, bomb[i + 7] = 0xEA, bomb[i + 8] = 0x60;
      break;
    }
  }
  const std::vector<std::pair<const char*, core::Bytes>> cases = {
      {"empty", {}},
      {"text", core::Bytes(200, 'x')},
      {"truncated jpeg", truncated},
      {"corrupt jpeg", corrupt},
      {"jpeg bomb", bomb},
      {"png bomb", pngHeader(60000, 60000)},
      {"png without pixels", pngHeader(64, 40)},
      {"png signature only", core::Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(WallpaperImageDecoder::decode(bytes)) << name;
  // A long side is refused by itself: 20000 × 10 is only 200,000 pixels, far fewer than the 33
  // million of the accepted 7680 × 4320.
  EXPECT_FALSE(WallpaperImageDecoder::acceptsDimensions(20000, 10));
  EXPECT_FALSE(WallpaperImageDecoder::acceptsDimensions(10000, 10000));
  EXPECT_TRUE(WallpaperImageDecoder::acceptsDimensions(7680, 4320));
}

}  // namespace
}  // namespace kestrune
