#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/rsvg/RsvgWallpaperRenderer.hpp"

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

void appendTo(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<core::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG written row by row, each row made by `fill` (given the row's bytes
// and its number): pictures far larger than memory would hold whole.
core::Bytes pngRows(std::uint32_t width, std::uint32_t height, int colourType, int bitDepth, bool interlaced,
                    const std::function<void(std::uint8_t*, std::uint32_t)>& fill, int level = 1) {
  core::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "could not write the PNG";
    return {};
  }
  png_set_write_fn(png, &out, appendTo, nullptr);
  png_set_compression_level(png, level);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, bitDepth, colourType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      fill(row.data(), y);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// RGBA, 8 bits a sample, of a picture where every pixel differs from its
// neighbours: a pixel put in the wrong place shows.
std::uint32_t noiseAt(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return (h ^ (h >> 13)) & 0xFFFFFF;
}

core::Bytes noisePng(std::uint32_t width, std::uint32_t height, bool interlaced) {
  return pngRows(width, height, PNG_COLOR_TYPE_RGB_ALPHA, 8, interlaced,
                 [&](std::uint8_t* row, std::uint32_t y) {
                   for (std::uint32_t x = 0; x < width; ++x) {
                     const auto rgb = noiseAt(x, y);
                     row[x * 4] = rgb >> 16, row[x * 4 + 1] = (rgb >> 8) & 0xFF, row[x * 4 + 2] = rgb & 0xFF;
                     row[x * 4 + 3] = static_cast<std::uint8_t>(x % 3 == 0 ? 0x80 : 0xFF);
                   }
                 });
}

core::Bytes webpOf(int width, int height, std::array<std::uint32_t, 4> colours, bool lossless,
                   std::uint8_t alpha = 0xFF) {
  auto rgba = quadrants(width, height, colours, 4);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
  std::uint8_t* encoded = nullptr;
  const auto size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded)
                             : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 90, &encoded);
  EXPECT_GT(size, 0u);
  core::Bytes bytes(encoded, encoded + size);
  WebPFree(encoded);
  return bytes;
}

void put24(core::Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = value & 0xFF, bytes[at + 1] = (value >> 8) & 0xFF, bytes[at + 2] = (value >> 16) & 0xFF;
}

// The extended header of a picture whose canvas is width × height, flagged
// as an animation when it is one, followed by the given chunks.
core::Bytes extendedWebp(std::uint32_t width, std::uint32_t height, bool animation, core::ByteView chunks) {
  core::Bytes bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0};
  bytes.insert(bytes.end(), {static_cast<std::uint8_t>(animation ? 0x02 : 0x00), 0, 0, 0, 0, 0, 0, 0, 0, 0});
  put24(bytes, 24, width - 1);
  put24(bytes, 27, height - 1);
  if (animation) {
    // The animation's own header: background colour and loop count.
    bytes.insert(bytes.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  bytes.insert(bytes.end(), chunks.begin(), chunks.end());
  const auto riffSize = static_cast<std::uint32_t>(bytes.size() - 8);
  bytes[4] = riffSize & 0xFF, bytes[5] = (riffSize >> 8) & 0xFF, bytes[6] = (riffSize >> 16) & 0xFF;
  bytes[7] = static_cast<std::uint8_t>(riffSize >> 24);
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

// A gzip stream of stored (uncompressed) blocks: what an SVGZ file is, made
// without a compressor.
core::Bytes gzipStored(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : text) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  core::Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  std::size_t at = 0;
  do {
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(text.size() - at, 0xFFFF));
    const bool last = at + length == text.size();
    out.insert(out.end(), {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(length),
                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(~length),
                           static_cast<std::uint8_t>(~length >> 8)});
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
               text.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < text.size());
  for (const std::uint32_t value : {crc, static_cast<std::uint32_t>(text.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#else
constexpr bool underAddressSanitizer = false;
#endif

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// What one decode costs, measured in a child process of its own: the CPU
// time the kernel accounted to it, and how far its resident memory rose
// above where it stood before the decode (its peak reset just before).
struct DecodeCost {
  bool exited = false;  // false: killed, e.g. by the CPU limit
  bool decoded = false;
  double cpuSeconds = 0;
  long growthKilobytes = -1;
};

DecodeCost decodeInChild(core::ByteView bytes) {
  struct Report {
    bool decoded;
    long growthKilobytes;
  };
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // A decode that runs away is stopped rather than left to stall the suite.
    const rlimit cpu{20, 20};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool reset = clear >= 0 && ::write(clear, "5", 1) == 1;
    if (clear >= 0) ::close(clear);
    const long before = statusKilobytes("VmRSS");
    const bool decoded = WallpaperImageDecoder::decode(bytes).has_value();
    const long peak = statusKilobytes("VmHWM");
    const Report report{decoded, reset && before >= 0 && peak >= 0 ? peak - before : -1};
    const bool sent = ::write(fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  DecodeCost cost;
  Report report{};
  const bool heard =
      child > 0 && ::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(fds[0]);
  if (child <= 0) return cost;
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  cost.exited = heard && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.decoded = report.decoded;
  cost.growthKilobytes = report.growthKilobytes;
  cost.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return cost;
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

  // Packed as SVGZ, the same drawing; cut short, nothing.
  const auto packed = gzipStored(svg);
  const auto unpacked = Decoder::decode(packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->width, picture->width);
  EXPECT_TRUE(unpacked->pixels == picture->pixels);
  EXPECT_FALSE(Decoder::decode(core::ByteView(packed).first(packed.size() - 8)));
}

TEST(WallpaperImageDecoder, AWebpIsDecodedAtTheThumbnailsScaleStillPicturesOnly) {
  const std::array<std::uint32_t, 4> colours = {red, green, blue, white};
  const auto lossy = webpOf(64, 40, colours, false);
  // The same picture's bitstream inside the extended header that also carries animations.
  ASSERT_TRUE(std::equal(lossy.begin() + 12, lossy.begin() + 16, "VP8 "));
  const auto extended = extendedWebp(64, 40, false, core::ByteView(lossy).subspan(12));
  struct Case {
    const char* name;
    core::Bytes bytes;
    int width, height;
  };
  const Case cases[] = {
      {"lossy", lossy, 64, 40},
      {"lossless", webpOf(64, 40, colours, true), 64, 40},
      {"extended header", extended, 64, 40},
      {"large lossy", webpOf(4000, 2500, colours, false), 960, 600},
      {"tall lossless", webpOf(500, 2000, colours, true), 240, 960},
  };
  for (const auto& c : cases) {
    const auto picture = Decoder::decode(c.bytes);
    ASSERT_TRUE(picture) << c.name;
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    expectQuadrants(*picture, colours, c.name);
  }
  // Half-transparent parts are shown over the thumbnail's dark backdrop, as in a PNG.
  const auto faded = Decoder::decode(webpOf(64, 40, {white, white, white, white}, true, 0x80));
  ASSERT_TRUE(faded);
  EXPECT_TRUE(near(at(*faded, 10, 10), 0x878C96, 3)) << std::hex << at(*faded, 10, 10);

  // Refused: an animation (which of its frames would be the wallpaper?), a
  // frame header claiming 16383 × 16383 (the size is checked before any
  // pixel is decoded), and a picture cut short.
  auto huge = lossy;
  for (const std::size_t at : {26, 28}) huge[at] = 0xFF, huge[at + 1] = 0x3F;
  const core::Bytes refused[] = {
      extendedWebp(64, 40, true, core::ByteView(lossy).subspan(12)),
      huge,
      core::Bytes(lossy.begin(), lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() / 2)),
  };
  for (const auto& bytes : refused) EXPECT_FALSE(Decoder::decode(bytes));
  EXPECT_TRUE(Decoder::webpWithinWork(7680, 4320));
  EXPECT_TRUE(Decoder::webpWithinWork(4096, 4096));
  EXPECT_FALSE(Decoder::webpWithinWork(16383, 16383));
}

TEST(WallpaperImageDecoder, AnInterlacedPngDecodesToTheSamePictureAsItsPlainTwin) {
  // Tiny pictures leave some of the seven passes empty; the larger ones are reduced by 2 and by 3.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},   {3, 2},       {9, 9},
                                                           {64, 40}, {1921, 1300}, {700, 3001}};
  for (const auto& [width, height] : sizes) {
    const auto label = std::to_string(width) + " x " + std::to_string(height);
    const auto plain = Decoder::decode(noisePng(width, height, false));
    const auto interlaced = Decoder::decode(noisePng(width, height, true));
    ASSERT_TRUE(plain && interlaced) << label;
    EXPECT_EQ(interlaced->width, plain->width) << label;
    EXPECT_EQ(interlaced->height, plain->height) << label;
    EXPECT_TRUE(interlaced->pixels == plain->pixels) << label;
  }
  // And both are the picture: opaque pixels as they are, the others over the backdrop.
  const auto picture = Decoder::decode(noisePng(64, 40, true));
  ASSERT_TRUE(picture);
  EXPECT_EQ(at(*picture, 1, 1), noiseAt(1, 1));
  EXPECT_EQ(at(*picture, 62, 39), noiseAt(62, 39));
  EXPECT_TRUE(near(at(*picture, 3, 7), 0x0F1A2E, 0x80)) << std::hex << at(*picture, 3, 7);
}

// Pictures within the size limits that once took seconds of CPU or hundreds
// of megabytes: each is refused or decoded within a second of CPU and 64 MB,
// measured in a child process. Pictures that do decode show the bound is not
// reached by refusing everything.
TEST(WallpaperImageDecoder, PicturesPastTheWorkBoundAreRefusedAndTheRestDecodeWithinIt) {
  enum class Outcome { refused, decoded };
  struct Case {
    const char* name;
    std::function<core::Bytes()> make;
    Outcome outcome;
  };
  const auto svg = [](int levels) {
    std::string text =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"160\" height=\"100\"><defs><rect id=\"l0\" width=\"40\" height=\"25\" fill=\"#3a6\"/>";
    for (int i = 1; i <= levels; ++i) {
      const auto previous = "#l" + std::to_string(i - 1);
      text += "<g id=\"l" + std::to_string(i) + "\"><use xlink:href=\"" + previous +
              "\" x=\"1\"/><use xlink:href=\"" + previous + "\" y=\"1\"/></g>";
    }
    text += "</defs><use xlink:href=\"#l" + std::to_string(levels) + "\"/></svg>";
    return core::Bytes(text.begin(), text.end());
  };
  // Every row alike (zeros), so that zlib packs each picture small (the first
  // to about 1 MB); decoding them is no less work for that.
  const auto same = [](std::uint8_t*, std::uint32_t) {};
  const Case cases[] = {
      {"16384 x 16384 RGB of 1 MB",
       [&] { return pngRows(16384, 16384, PNG_COLOR_TYPE_RGB, 8, false, same, 9); }, Outcome::refused},
      // Within the pixel bound; its 16-bit samples are past the data bound.
      {"7680 x 4320 16-bit RGBA",
       [&] { return pngRows(7680, 4320, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, same); }, Outcome::refused},
      {"16384 x 2441 interlaced RGB", [&] { return pngRows(16384, 2441, PNG_COLOR_TYPE_RGB, 8, true, same); },
       Outcome::refused},
      {"1920 x 1080 interlaced 16-bit RGB",
       [&] { return pngRows(1920, 1080, PNG_COLOR_TYPE_RGB, 16, true, same); }, Outcome::decoded},
      {"SVG of 29 levels of nested <use>", [&] { return svg(29); }, Outcome::refused},
      {"SVG of 10 levels of nested <use>", [&] { return svg(10); }, Outcome::decoded},
  };

  for (const auto& c : cases) {
    const auto bytes = c.make();
    ASSERT_FALSE(bytes.empty()) << c.name;
    const auto cost = decodeInChild(bytes);
    ASSERT_TRUE(cost.exited) << c.name << ": the decode did not finish (CPU " << cost.cpuSeconds << " s)";
    EXPECT_EQ(cost.decoded, c.outcome == Outcome::decoded) << c.name;
    EXPECT_LT(cost.cpuSeconds, 1.0) << c.name;
    // AddressSanitizer's own shadow and quarantine would be counted too.
    if (!underAddressSanitizer) {
      EXPECT_GE(cost.growthKilobytes, 0) << c.name << ": the resident memory could not be read";
      EXPECT_LT(cost.growthKilobytes, 64 * 1024) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune
