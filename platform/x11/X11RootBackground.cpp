/*
 * Finds the pixmap that a desktop program has published as the root window's background and copies
 * it into 0x00RRGGBB pixels. pixmap reports its id and size; read takes that result later and
 * fetches the contents. Each call opens a connection just for itself, and the pixmap belongs to
 * another client that may free or replace it between the two, so read checks the geometry again.
 * Failures of any step come back as an empty optional.
 */
#include "platform/x11/X11RootBackground.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>

#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune::X11RootBackground {

namespace {

// XDestroyImage is a macro and cannot be passed as a deleter itself. It frees the pixel data
// together with the image.
struct ImageCloser {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

std::optional<Pixmap> pixmapProperty(Display* display, Window root, const char* name) {
  // True asks for an existing atom only: if no client has ever used the name, the property cannot
  // be set and nothing new is created on the server.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, atom, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, decltype(&XFree)> owned(data, &XFree);
  // A property of another type still returns Success, but with no items, so type, format and count
  // are what prove that there is an id to read.
  if (type != XA_PIXMAP || format != 32 || count != 1 || !data) return std::nullopt;
  // Xlib hands out 32-bit property items as unsigned long, which takes 8 bytes on 64-bit Linux, so
  // the data must be read with that type.
  const auto pixmap = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
  if (pixmap == None) return std::nullopt;
  return pixmap;
}

// One colour channel from a pixel value and its mask, scaled to 8 bits.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  // Without this an empty mask would shift by the full width of the type and divide by zero below.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  // Wide channels drop their low bits: 10 bits with value 512 give 512 >> 2 = 128.
  if (bits >= 8) return static_cast<std::uint32_t>(value >> (bits - 8));
  // Narrow channels are scaled with rounding so that the largest value becomes 255. For the mask
  // 0xF800, shift is 11 and bits 5: value 31 gives (7905 + 15) / 31 = 255 and value 16 gives (4080
  // + 15) / 31 = 132.
  return static_cast<std::uint32_t>((value * 255 + ((1ul << bits) - 1) / 2) / ((1ul << bits) - 1));
}

// The pixmap's size and depth, or nothing when it is gone.
struct Geometry {
  unsigned int width = 0, height = 0, depth = 0;
};

std::optional<Geometry> geometryOf(Display* display, Pixmap pixmap) {
  // A property may name a pixmap that is gone: the error is recorded, not fatal.
  X11Connection::takeLastError();
  Window ignoredRoot = 0;
  int x = 0, y = 0;
  unsigned int border = 0;
  Geometry geometry;
  const Status status = XGetGeometry(display, pixmap, &ignoredRoot, &x, &y, &geometry.width, &geometry.height,
                                     &border, &geometry.depth);
  XSync(display, False);
  if (!status || X11Connection::takeLastError() != 0) return std::nullopt;
  return geometry;
}

}  // namespace

std::optional<WallpaperRootPixmap> pixmap(const std::string& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return std::nullopt;
  Display* display = connection->get();
  const Window root = DefaultRootWindow(display);
  auto named = pixmapProperty(display, root, "_XROOTPMAP_ID");
  // Tried only when the first property yields no id.
  if (!named) named = pixmapProperty(display, root, "ESETROOT_PMAP_ID");
  if (!named) return std::nullopt;
  const auto geometry = geometryOf(display, *named);
  if (!geometry) return std::nullopt;
  // The size is tested while still unsigned, before the casts to int below. read applies the same
  // limits again.
  if (!WallpaperImageDecoder::acceptsDimensions(geometry->width, geometry->height) || geometry->depth < 15)
    return std::nullopt;
  return WallpaperRootPixmap{static_cast<std::uint64_t>(*named), static_cast<int>(geometry->width),
                             static_cast<int>(geometry->height)};
}

std::optional<WallpaperPicture> read(const std::string& displayName, const WallpaperRootPixmap& shown) {
  if (shown.id == 0 || !WallpaperImageDecoder::acceptsDimensions(shown.width, shown.height))
    return std::nullopt;
  auto connection = X11Connection::open(displayName);
  if (!connection) return std::nullopt;
  Display* display = connection->get();
  const auto pixmap = static_cast<Pixmap>(shown.id);
  const auto geometry = geometryOf(display, pixmap);
  // An id can be reused for another pixmap after the first was freed; a different size reveals
  // that, and the caller gets nothing instead of a picture that does not fit what it asked for.
  if (!geometry || geometry->depth < 15 || geometry->width != static_cast<unsigned>(shown.width) ||
      geometry->height != static_cast<unsigned>(shown.height))
    return std::nullopt;
  const unsigned int width = geometry->width, height = geometry->height;

  std::unique_ptr<XImage, ImageCloser> image(
      XGetImage(display, pixmap, 0, 0, width, height, AllPlanes, ZPixmap));
  XSync(display, False);
  // geometryOf has already taken any earlier error, so one found here comes from fetching the
  // image.
  if (!image || X11Connection::takeLastError() != 0) return std::nullopt;

  // The pixmap has the root window's depth, and so its visual's masks.
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  // A pixmap has no visual of its own, so its image can arrive with empty masks.
  const unsigned long red = image->red_mask ? image->red_mask : visual->red_mask;
  const unsigned long green = image->green_mask ? image->green_mask : visual->green_mask;
  const unsigned long blue = image->blue_mask ? image->blue_mask : visual->blue_mask;
  if (!red || !green || !blue) return std::nullopt;

  WallpaperPicture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.pixels.resize(static_cast<std::size_t>(width) * height);
  // When the layout already matches, a little-endian host can copy whole words and just clear the
  // unused top byte: 0xFF336699 becomes 0x00336699.
  const bool direct = image->bits_per_pixel == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF &&
                      image->byte_order == LSBFirst;
  for (unsigned int row = 0; row < height; ++row) {
    auto* out = &picture.pixels[static_cast<std::size_t>(row) * width];
    if (direct) {
      // Rows may be padded, so their start comes from bytes_per_line and not from the width.
      const auto* in = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(row) *
                                                                                image->bytes_per_line);
      for (unsigned int column = 0; column < width; ++column) out[column] = in[column] & 0x00FFFFFFu;
      continue;
    }
    for (unsigned int column = 0; column < width; ++column) {
      // XGetPixel takes care of byte order and pixel size. With 5-6-5 masks the pixel 0xF800 has
      // red 31 and nothing else, which gives 0xFF0000.
      const unsigned long pixel = XGetPixel(image.get(), static_cast<int>(column), static_cast<int>(row));
      out[column] = (channel(pixel, red) << 16) | (channel(pixel, green) << 8) | channel(pixel, blue);
    }
  }
  return picture;
}

}  // namespace kestrune::X11RootBackground
