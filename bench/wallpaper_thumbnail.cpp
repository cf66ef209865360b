// Time to turn a 3840 × 2160 wallpaper into thumbnails: decoding the file,
// the device thumbnail and the published one, on one core. The anchor is one
// plain JPEG encoding of the full picture in the same run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

// A photograph-like picture: smooth sky and ground gradients, a sun, and
// fine texture so the JPEG sizes are realistic.
WallpaperPicture landscape(int width, int height) {
  WallpaperPicture picture{width, height,
                           std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int grain = static_cast<int>((noise >> 16) & 15) - 8;
      const double horizon = height * (0.6 + 0.05 * std::sin(x * 0.004));
      int r, g, b;
      if (y < horizon) {
        r = 40 + y * 120 / height, g = 90 + y * 100 / height, b = 200 - y * 60 / height;
      } else {
        r = 30 + static_cast<int>(20 * std::sin(x * 0.05)),
        g = 110 - (y - static_cast<int>(horizon)) * 40 / height, b = 40;
      }
      const double dx = x - width * 0.7, dy = y - height * 0.3;
      if (dx * dx + dy * dy < (height * 0.08) * (height * 0.08)) r = 250, g = 230, b = 150;
      auto clamp = [](int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      picture.pixels[static_cast<std::size_t>(y) * width + x] =
          (clamp(r + grain) << 16) | (clamp(g + grain) << 8) | clamp(b + grain);
    }
  }
  return picture;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 1 : 20;
  CairoWallpaperImaging imaging;
  const auto source = landscape(3840, 2160);

  auto start = Clock::now();
  const auto file = imaging.jpeg(source, 0.90);
  const double anchor = millisecondsSince(start);
  if (!file) {
    std::fprintf(stderr, "could not encode the test wallpaper\n");
    return 1;
  }

  double decode = 0, device = 0, compact = 0, placeholder = 0;
  std::size_t deviceBytes = 0, compactBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    const auto picture = WallpaperImageDecoder::decode(*file);
    decode += millisecondsSince(start);
    if (!picture) return 1;
    start = Clock::now();
    const auto d = WallpaperThumbnailEncoding::makeDeviceThumbnail(imaging, *picture);
    device += millisecondsSince(start);
    start = Clock::now();
    const auto c = WallpaperThumbnailEncoding::makeThumbnail(imaging, *picture, false, 12288);
    compact += millisecondsSince(start);
    start = Clock::now();
    const auto f = WallpaperThumbnailEncoding::fallbackThumbnail(imaging, "seed-" + std::to_string(i));
    placeholder += millisecondsSince(start);
    if (!d || !c || !f.isFallback) return 1;
    deviceBytes = d->rawByteCount;
    compactBytes = c->rawByteCount;
  }
  // The root pixmap path skips the decode but renders from the full picture.
  start = Clock::now();
  const auto fromFullPicture = WallpaperThumbnailEncoding::makeDeviceThumbnail(imaging, source);
  const double fullRender = millisecondsSince(start);
  if (!fromFullPicture) return 1;

  std::printf("wallpaper 3840x2160, JPEG %zu bytes, %d round(s), one thread\n", file->size(), rounds);
  std::printf("anchor: full-size JPEG encode                 %8.2f ms\n", anchor);
  std::printf("decode (scaled to cover 960 px)               %8.2f ms\n", decode / rounds);
  std::printf("device thumbnail (%zu bytes)                  %8.2f ms\n", deviceBytes, device / rounds);
  std::printf("published thumbnail (%zu bytes)               %8.2f ms\n", compactBytes, compact / rounds);
  std::printf("file -> device thumbnail total                %8.2f ms (target <= 50)\n",
              (decode + device) / rounds);
  std::printf("root picture 3840x2160 -> device thumbnail    %8.2f ms\n", fullRender);
  std::printf("placeholder                                   %8.2f ms\n", placeholder / rounds);
  return 0;
}
