#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/imagefile/WallpaperImageDecoder.hpp"

namespace kestrune {
namespace {

namespace Decoder = WallpaperImageDecoder;

constexpr std::uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;

// RGB bytes of a picture whose four quadrants have the given colours.
std::vector<std::uint8_t> quadrants(int width, int height, std::array<std::uint32_t, 4> colours,
                                    int channels) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint8_t> rows[2];
  for (int half = 0; half < 2; ++half) {
    rows[half].assign(rowBytes, 0xFF);
    for (int x = 0; x < width; ++x) {
      const auto colour = colours[half * 2 + (x < width / 2 ? 0 : 1)];
      auto* p = &rows[half][static_cast<std::size_t>(x) * channels];
      p[0] = colour >> 16, p[1] = (colour >> 8) & 0xFF, p[2] = colour & 0xFF;
    }
  }
  std::vector<std::uint8_t> rgb(rowBytes * height);
  for (int y = 0; y < height; ++y)
    std::memcpy(&rgb[rowBytes * y], rows[y < height / 2 ? 0 : 1].data(), rowBytes);
  return rgb;
}

core::Bytes jpegOf(int width, int height, std::array<std::uint32_t, 4> colours, int flags = 0) {
  const auto rgb = quadrants(width, height, colours, 3);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(handle, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, flags),
      0);
  core::Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

core::Bytes pngOf(int width, int height, std::array<std::uint32_t, 4> colours, std::uint8_t alpha = 0xFF) {
  auto rgba = quadrants(width, height, colours, 4);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  core::Bytes bytes(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

// An APP1 segment holding an EXIF directory with only the orientation tag.
core::Bytes withOrientation(core::Bytes jpeg, int orientation, bool bigEndian) {
  std::vector<std::uint8_t> tiff = bigEndian ? std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1}
                                             : std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
  const auto put16 = [&](int value) {
    if (bigEndian)
      tiff.insert(tiff.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    else
      tiff.insert(tiff.end(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
  };
  put16(0x0112);
  put16(3);
  if (bigEndian)
    tiff.insert(tiff.end(), {0, 0, 0, 1});
  else
    tiff.insert(tiff.end(), {1, 0, 0, 0});
  put16(orientation);
  tiff.insert(tiff.end(), {0, 0, 0, 0, 0, 0});  // padding, no next directory
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  const auto length = segment.size() - 2;
  segment[2] = static_cast<std::uint8_t>(length >> 8), segment[3] = static_cast<std::uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

std::uint32_t at(const WallpaperPicture& picture, int x, int y) {
  return picture.pixels[static_cast<std::size_t>(y) * picture.width + x] & 0xFFFFFF;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 24) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
      return false;
  }
  return true;
}

// The colours in the middles of the picture's four quadrants.
std::array<std::uint32_t, 4> quadrantsOf(const WallpaperPicture& picture) {
  const int w = picture.width, h = picture.height;
  return {at(picture, w / 4, h / 4), at(picture, 3 * w / 4, h / 4), at(picture, w / 4, 3 * h / 4),
          at(picture, 3 * w / 4, 3 * h / 4)};
}

void expectQuadrants(const WallpaperPicture& picture, std::array<std::uint32_t, 4> expected,
                     const std::string& label) {
  const auto seen = quadrantsOf(picture);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(near(seen[i], expected[i])) << label << " quadrant " << i << " " << std::hex << seen[i];
}

TEST(WallpaperImageDecoder, AJpegIsShownTheWayItsExifOrientationSays) {
  // Red, green over blue, white, 64 × 32: each orientation gives its own arrangement.
  const auto plain = jpegOf(64, 32, {red, green, blue, white});
  struct Case {
    int orientation;
    int width, height;
    std::array<std::uint32_t, 4> shown;
  };
  const Case cases[] = {
      {1, 64, 32, {red, green, blue, white}}, {2, 64, 32, {green, red, white, blue}},
      {3, 64, 32, {white, blue, green, red}}, {4, 64, 32, {blue, white, red, green}},
      {5, 32, 64, {red, blue, green, white}}, {6, 32, 64, {blue, red, white, green}},
      {7, 32, 64, {white, green, blue, red}}, {8, 32, 64, {green, white, red, blue}},
  };
  for (const auto& c : cases) {
    for (const bool bigEndian : {true, false}) {
      const auto label = "orientation " + std::to_string(c.orientation) + (bigEndian ? " MM" : " II");
      const auto picture = Decoder::decode(withOrientation(plain, c.orientation, bigEndian));
      ASSERT_TRUE(picture) << label;
      EXPECT_EQ(picture->width, c.width) << label;
      EXPECT_EQ(picture->height, c.height) << label;
      expectQuadrants(*picture, c.shown, label);
    }
  }
  // Without the marker, or with a value out of range, the picture is shown as stored.
  expectQuadrants(*Decoder::decode(plain), {red, green, blue, white}, "no marker");
  expectQuadrants(*Decoder::decode(withOrientation(plain, 9, true)), {red, green, blue, white}, "value 9");
  EXPECT_EQ(Decoder::exifOrientation(core::ByteView()), 1);
}

TEST(WallpaperImageDecoder, LargePicturesAreDecodedAtAReducedScaleThatStillCoversTheThumbnail) {
  const std::array<std::uint32_t, 4> colours = {red, green, blue, white};
  struct Case {
    const char* name;
    core::Bytes bytes;
    int width, height;
  };
  const Case cases[] = {
      // 4000 / 4 = 1000 still covers 960; 4000 / 8 would not.
      {"jpeg", jpegOf(4000, 2500, colours), 1000, 625},
      {"progressive jpeg", jpegOf(2000, 1250, colours, TJFLAG_PROGRESSIVE), 1000, 625},
      {"png", pngOf(2000, 1250, colours), 1000, 625},
      {"small png", pngOf(640, 400, colours), 640, 400},
      {"wide png", pngOf(6000, 500, colours), 1000, 84},
  };
  for (const auto& c : cases) {
    const auto picture = Decoder::decode(c.bytes);
    ASSERT_TRUE(picture) << c.name;
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    expectQuadrants(*picture, colours, c.name);
  }
  // Half-transparent parts are shown over the thumbnail's dark backdrop.
  const auto faded = Decoder::decode(pngOf(64, 40, {white, white, white, white}, 0x80));
  ASSERT_TRUE(faded);
  EXPECT_TRUE(near(at(*faded, 10, 10), 0x878C96, 3)) << std::hex << at(*faded, 10, 10);
}

TEST(WallpaperImageDecoder, AProgressiveJpegThatWouldOutgrowTheMemoryBoundIsRefused) {
  // 6,000 × 4,000 at full colour resolution: a progressive decode keeps
  // 144 MB of coefficients, a baseline one streams through a few rows.
  const std::array<std::uint32_t, 4> colours = {red, green, blue, white};
  const auto baseline = Decoder::decode(jpegOf(6000, 4000, colours));
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->width, 1500);
  EXPECT_FALSE(Decoder::decode(jpegOf(6000, 4000, colours, TJFLAG_PROGRESSIVE)));
}

TEST(WallpaperImageDecoder, AnSvgIsRenderedAtTheThumbnailsSizeWithItsOwnShape) {
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"100\">"
      "<rect width=\"80\" height=\"50\" fill=\"#ff0000\"/><rect x=\"80\" width=\"80\" height=\"50\" "
      "fill=\"#00ff00\"/><rect y=\"50\" width=\"80\" height=\"50\" fill=\"#0000ff\"/>"
      "<rect x=\"80\" y=\"50\" width=\"80\" height=\"50\" fill=\"#ffffff\"/></svg>";
  const auto picture =
      Decoder::decode(core::ByteView(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, Decoder::wantedLongerSide);
  EXPECT_EQ(picture->height, 600);
  expectQuadrants(*picture, {red, green, blue, white}, "svg");

  // Only a view box, taller than wide.
  const std::string tall =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 50 100\"><rect width=\"50\" height=\"100\" "
      "fill=\"#ff0000\"/></svg>";
  const auto portrait =
      Decoder::decode(core::ByteView(reinterpret_cast<const std::uint8_t*>(tall.data()), tall.size()));
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->width, 480);
  EXPECT_EQ(portrait->height, 960);

  for (const std::string_view broken : {"<svg", "<html></html>", "< not markup"}) {
    EXPECT_FALSE(
        Decoder::decode(core::ByteView(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size())))
        << broken;
  }
}

}  // namespace
}  // namespace kestrune
