// What decoding a wallpaper costs near the edges of what the decoder
// accepts: large PNGs by pixels and by data (16-bit), interlaced too, WebP
// at GNOME's size and at 8K, and an SVG that draws nearly as many elements
// as allowed; beside pictures past the bounds, which are refused from their
// headers. CPU time of this thread, one round each. The anchor is one JPEG
// encoding of a 3840 × 2160 picture in the same run, as in the thumbnail bench.
#include <png.h>
#include <time.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/rsvg/RsvgWallpaperRenderer.hpp"
#include "platform/rsvg/SvgExpansion.hpp"

using namespace kestrune;
namespace Decoder = WallpaperImageDecoder;

namespace {

double cpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// A smooth picture with a little grain: what a photograph's rows look like to zlib.
void fillRow(std::uint8_t* row, std::uint32_t width, std::uint32_t y, int channels, int bytesPerSample) {
  std::uint32_t noise = y * 2654435761u + 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    noise = noise * 1103515245u + 12345u;
    const int grain = static_cast<int>((noise >> 16) & 7);
    for (int c = 0; c < channels; ++c) {
      const int value = c == 3 ? 255 : static_cast<int>((x * (c + 1) + y * (3 - c)) / 16 % 200) + grain;
      for (int b = 0; b < bytesPerSample; ++b) *row++ = static_cast<std::uint8_t>(value);
    }
  }
}

void appendTo(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<core::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

core::Bytes pngOf(std::uint32_t width, std::uint32_t height, int colourType, int bitDepth, bool interlaced) {
  core::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendTo, nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, bitDepth, colourType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  const int bytesPerSample = bitDepth / 8;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels * bytesPerSample);
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      fillRow(row.data(), width, y, channels, bytesPerSample);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

core::Bytes webpOf(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    fillRow(&rgb[static_cast<std::size_t>(y) * width * 3], static_cast<std::uint32_t>(width),
            static_cast<std::uint32_t>(y), 3, 1);
  std::uint8_t* encoded = nullptr;
  const auto size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &encoded);
  core::Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

// Nested <use> doubling at every level: about 3 × 2^levels elements drawn.
std::string svgOf(int levels) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"1600\" "
      "height=\"1000\"><defs><rect id=\"l0\" width=\"40\" height=\"25\" fill=\"#3a6\"/>";
  for (int i = 1; i <= levels; ++i) {
    const auto previous = "#l" + std::to_string(i - 1);
    svg += "<g id=\"l" + std::to_string(i) + "\"><use xlink:href=\"" + previous + "\" x=\"" +
           std::to_string(i % 7) + "\"/><use xlink:href=\"" + previous + "\" y=\"" + std::to_string(i % 5) +
           "\"/></g>";
  }
  return svg + "</defs><use xlink:href=\"#l" + std::to_string(levels) + "\"/></svg>";
}

struct Row {
  std::string name;
  std::size_t bytes;
  bool decoded;
  double seconds;
};

Row measure(const std::string& name, const core::Bytes& bytes) {
  const double start = cpuSeconds();
  const auto picture = Decoder::decode(bytes);
  return {name, bytes.size(), picture.has_value(), cpuSeconds() - start};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // The smoke run takes pictures a sixteenth of the size on each side, all accepted.
  const std::uint32_t scale = smoke ? 16 : 1;
  std::vector<Row> rows;
  auto add = [&](const std::string& name, std::function<core::Bytes()> make) {
    const auto bytes = make();
    if (bytes.empty()) {
      std::fprintf(stderr, "could not make %s\n", name.c_str());
      std::exit(1);
    }
    rows.push_back(measure(name, bytes));
  };

  // 6016 × 3384 (6K) is within both PNG bounds at 8 bits an RGBA sample, 5K at 16 bits.
  const std::uint32_t w6k = 6016 / scale, h6k = 3384 / scale;
  add("PNG 6K RGBA 8-bit", [&] { return pngOf(w6k, h6k, PNG_COLOR_TYPE_RGB_ALPHA, 8, false); });
  add("PNG 6K RGBA 8-bit interlaced", [&] { return pngOf(w6k, h6k, PNG_COLOR_TYPE_RGB_ALPHA, 8, true); });
  add("PNG 5K RGB 16-bit", [&] { return pngOf(5120 / scale, 2880 / scale, PNG_COLOR_TYPE_RGB, 16, false); });
  if (!smoke) {
    add("PNG 8K RGB 8-bit (past the pixel bound)",
        [&] { return pngOf(7680, 4320, PNG_COLOR_TYPE_RGB, 8, false); });
    add("PNG 6K RGB 16-bit (past the data bound)",
        [&] { return pngOf(6016, 3384, PNG_COLOR_TYPE_RGB, 16, false); });
    add("PNG 16384x2441 RGB interlaced (past the pixel bound)",
        [&] { return pngOf(16384, 2441, PNG_COLOR_TYPE_RGB, 8, true); });
  }
  add("WebP 4096x4096 lossy (GNOME's size)", [&] { return webpOf(4096 / scale, 4096 / scale); });
  add("WebP 8K lossy",
      [&] { return webpOf(7680 / static_cast<int>(scale), 4320 / static_cast<int>(scale)); });
  // The deepest nesting whose drawing is still within the element bound.
  int levels = smoke ? 4 : 1;
  while (!smoke) {
    const auto deeper = svgOf(levels + 1);
    const auto drawn = SvgExpansion::count(deeper, RsvgWallpaperRenderer::maximumExpandedElements);
    if (!drawn || *drawn > RsvgWallpaperRenderer::maximumExpandedElements) break;
    ++levels;
  }
  add("SVG of nested <use>, " + std::to_string(levels) + " levels", [&] {
    const auto svg = svgOf(levels);
    return core::Bytes(svg.begin(), svg.end());
  });
  if (!smoke) {
    add("SVG of nested <use>, 29 levels (2^29 references)", [&] {
      const auto svg = svgOf(29);
      return core::Bytes(svg.begin(), svg.end());
    });
  }

  // The anchor: one JPEG encoding of a 4K picture.
  CairoWallpaperImaging imaging;
  WallpaperPicture plain{3840, 2160, std::vector<std::uint32_t>(3840 * 2160)};
  for (int y = 0; y < plain.height; ++y)
    fillRow(reinterpret_cast<std::uint8_t*>(&plain.pixels[static_cast<std::size_t>(y) * plain.width]),
            static_cast<std::uint32_t>(plain.width), static_cast<std::uint32_t>(y), 4, 1);
  const double anchorStart = cpuSeconds();
  if (!imaging.jpeg(plain, 0.9)) return 1;
  const double anchor = cpuSeconds() - anchorStart;

  std::printf("wallpaper decoding at its bounds%s, CPU time of one thread\n",
              smoke ? " (smoke: 1/16 size)" : "");
  std::printf("%-56s %30.1f ms\n", "anchor: JPEG encoding of a 3840x2160 picture", anchor * 1000);
  for (const auto& row : rows) {
    std::printf("%-56s %10zu bytes  %-8s %8.1f ms\n", row.name.c_str(), row.bytes,
                row.decoded ? "decoded" : "refused", row.seconds * 1000);
  }
  return 0;
}
