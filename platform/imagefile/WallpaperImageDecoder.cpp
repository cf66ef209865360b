#include "platform/imagefile/WallpaperImageDecoder.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kestrune::WallpaperImageDecoder {

namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

bool startsWith(core::ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

bool acceptsDimensions(long width, long height) {
  return width > 0 && height > 0 && width <= maximumSide && height <= maximumSide &&
         static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= maximumPixels;
}

std::optional<WallpaperPicture> decode(core::ByteView bytes) {
  if (startsWith(bytes, {0xFF, 0xD8, 0xFF})) return decodeJpeg(bytes);
  if (startsWith(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return decodePng(bytes);
  return std::nullopt;
}

std::optional<WallpaperPicture> decodeJpeg(core::ByteView bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  std::unique_ptr<void, TjCloser> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsampling, &colourspace) != 0)
    return std::nullopt;
  if (!acceptsDimensions(width, height)) return std::nullopt;
  // The smallest scale that still keeps the longer side at the thumbnail's need.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int outWidth = width, outHeight = height;
  const int longer = std::max(width, height);
  for (int i = 0; factors && i < count; ++i) {
    const auto& f = factors[i];
    if (f.num > f.denom) continue;
    const int scaledLonger = TJSCALED(longer, f);
    if (scaledLonger >= std::min(longer, wantedLongerSide) &&
        TJSCALED(width, f) * TJSCALED(height, f) < outWidth * outHeight) {
      outWidth = TJSCALED(width, f);
      outHeight = TJSCALED(height, f);
    }
  }
  WallpaperPicture picture;
  picture.width = outWidth;
  picture.height = outHeight;
  picture.pixels.resize(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight));
  // Warnings (a truncated or damaged stream) count as failures: a half-grey
  // picture is not the wallpaper. Progressive scans are bounded.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    reinterpret_cast<unsigned char*>(picture.pixels.data()), outWidth, outWidth * 4,
                    outHeight, TJPF_BGRX, flags) != 0)
    return std::nullopt;
  return picture;
}

std::optional<WallpaperPicture> decodePng(core::ByteView bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  struct Freer {
    png_image* image;
    ~Freer() { png_image_free(image); }
  } freer{&image};
  if (!acceptsDimensions(image.width, image.height)) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> buffer(pixels * 4);
  if (!png_image_finish_read(&image, nullptr, buffer.data(), static_cast<png_int_32>(image.width * 4),
                             nullptr))
    return std::nullopt;
  // Transparent parts show the thumbnail's backdrop colour, as they would over
  // the desktop's own dark background.
  constexpr std::uint32_t backR = 15, backG = 26, backB = 46;
  WallpaperPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.pixels.resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &buffer[i * 4];
    const std::uint32_t a = p[3];
    const std::uint32_t b = (p[0] * a + backB * (255 - a) + 127) / 255;
    const std::uint32_t g = (p[1] * a + backG * (255 - a) + 127) / 255;
    const std::uint32_t r = (p[2] * a + backR * (255 - a) + 127) / 255;
    picture.pixels[i] = (r << 16) | (g << 8) | b;
  }
  return picture;
}

}  // namespace kestrune::WallpaperImageDecoder
