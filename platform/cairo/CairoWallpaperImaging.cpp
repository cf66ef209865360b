/*
 * Scales, fills and paints bitmaps with Cairo and compresses them to JPEG with libturbojpeg. The
 * drawing methods share one path: makeSurface() supplies a target of limited size, a context draws
 * on it, and pictureOf() copies the pixels out. A Cairo context keeps its first error and ignores
 * later drawing, so one status check after the last step covers them all. Failures come back as an
 * empty optional, and the owning pointers release the library objects on early returns too.
 */
#include "platform/cairo/CairoWallpaperImaging.hpp"

#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace kestrune {

namespace {

// Limits a target to 4096 × 4096 pixels of 4 bytes, 64 MiB. The source picture given to render()
// is not held to it.
constexpr int maximumBitmapSide = 4096;

struct SurfaceCloser {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextCloser {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct PatternCloser {
  void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceCloser>;
using Context = std::unique_ptr<cairo_t, ContextCloser>;
using Pattern = std::unique_ptr<cairo_pattern_t, PatternCloser>;

// Cairo reports a failed creation through an error surface, not a null pointer, so the status
// decides.
Surface makeSurface(cairo_format_t format, int width, int height) {
  if (width <= 0 || height <= 0 || width > maximumBitmapSide || height > maximumBitmapSide) return nullptr;
  Surface surface(cairo_image_surface_create(format, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

// Takes an image surface with 4 bytes a pixel, which both formats used here have.
std::optional<WallpaperPicture> pictureOf(cairo_surface_t* surface) {
  // Cairo may hold back drawing; it must be written to memory before the pixels are read directly.
  cairo_surface_flush(surface);
  WallpaperPicture picture;
  picture.width = cairo_image_surface_get_width(surface);
  picture.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data) return std::nullopt;
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    // Copied row by row, since the surface's stride may be longer than the packed rows of the
    // picture.
    std::memcpy(&picture.pixels[static_cast<std::size_t>(y) * picture.width],
                data + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(picture.width) * 4);
  }
  // Clears the top byte, which is alpha in ARGB32 and undefined in RGB24: 0xFF336699 becomes
  // 0x00336699. ARGB32 colours are premultiplied, so a translucent pixel ends up as if laid over
  // black.
  for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFFu;
  return picture;
}

void addStops(cairo_pattern_t* pattern, const std::vector<WallpaperGradientStop>& stops) {
  for (const auto& stop : stops) {
    cairo_pattern_add_color_stop_rgba(pattern, stop.location, stop.colour.red, stop.colour.green,
                                      stop.colour.blue, stop.colour.alpha);
  }
}

}  // namespace

std::optional<WallpaperPicture> CairoWallpaperImaging::render(const WallpaperPicture& picture, int width,
                                                              int height) {
  if (picture.isEmpty() || width <= 0 || height <= 0) return std::nullopt;
  // Cairo will read height rows of width × 4 bytes straight from this vector, so a shorter one
  // would be read past its end.
  if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height) return std::nullopt;
  // The rows are handed over without padding, which works only if Cairo wants exactly this stride;
  // a width it cannot handle gives -1 and is refused here as well.
  if (cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, picture.width) != picture.width * 4)
    return std::nullopt;
  auto target = makeSurface(CAIRO_FORMAT_RGB24, width, height);
  if (!target) return std::nullopt;
  // Cairo only reads the source; the cast is for its C signature.
  Surface source(cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(picture.pixels.data())), CAIRO_FORMAT_RGB24,
      picture.width, picture.height, picture.width * 4));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  Context cr(cairo_create(target.get()));
  // Painted first, so that a partly covered edge pixel blends with the backdrop and not with the
  // surface's initial black.
  cairo_set_source_rgba(cr.get(), wallpaperBackdrop.red, wallpaperBackdrop.green, wallpaperBackdrop.blue,
                        wallpaperBackdrop.alpha);
  cairo_paint(cr.get());
  // Cover: the larger scale fills the whole bitmap; what sticks out is cut off.
  const double scale =
      std::max(static_cast<double>(width) / picture.width, static_cast<double>(height) / picture.height);
  // Centres the scaled picture, in target pixels because it precedes the scaling. For 1920 × 1080
  // into 480 × 300 the scale is max(0.25, 0.278), the drawn width 533.3, and the shift -26.7
  // across and 0 down.
  cairo_translate(cr.get(), (width - picture.width * scale) / 2.0, (height - picture.height * scale) / 2.0);
  cairo_scale(cr.get(), scale, scale);
  cairo_set_source_surface(cr.get(), source.get(), 0, 0);
  // Filter and extend belong to the pattern that cairo_set_source_surface() has just made, so they
  // cannot be set before it.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  // Repeats the border pixels outward; otherwise the filter would mix in transparency at the
  // picture's edges.
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr.get(), 0, 0, picture.width, picture.height);
  cairo_fill(cr.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cr.reset();
  source.reset();
  return pictureOf(target.get());
}

std::optional<core::Bytes> CairoWallpaperImaging::jpeg(const WallpaperPicture& picture, double quality) {
  // The encoder gets only a pointer and the dimensions, so the vector must really hold that many
  // pixels.
  if (picture.isEmpty() || picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height)
    return std::nullopt;
  // lround() has no defined result for NaN or infinity, so these are refused before the
  // conversion.
  if (!std::isfinite(quality)) return std::nullopt;
  // 0.8 becomes level 80; 0 and negative values become 1, and 1.5 becomes 100.
  const int level = std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
  std::unique_ptr<void, TjCloser> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pixels are native-endian 0x00RRGGBB words: B, G, R, X in memory on this
  // little-endian target.
  const int result =
      tjCompress2(handle.get(), reinterpret_cast<const unsigned char*>(picture.pixels.data()), picture.width,
                  picture.width * 4, picture.height, TJPF_BGRX, &out, &size, TJSAMP_420, level, 0);
  // Takes ownership before the result is looked at, so a buffer left by a failed call is freed
  // too. It came from TurboJPEG and must go back through tjFree().
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (result != 0 || !out || size == 0) return std::nullopt;
  return core::Bytes(out, out + size);
}

// Paints from back to front: the background gradient, the glows in their given order, then the
// veil inside the wave shape.
std::optional<WallpaperPicture> CairoWallpaperImaging::drawPlaceholder(
    const WallpaperPlaceholderDesign& design) {
  const int w = WallpaperPlaceholderDesign::width;
  const int h = WallpaperPlaceholderDesign::height;
  auto surface = makeSurface(CAIRO_FORMAT_ARGB32, w, h);
  if (!surface) return std::nullopt;
  Context cr(cairo_create(surface.get()));
  // The design's origin is the lower-left corner with y growing upward.
  cairo_matrix_t flip;
  // Maps y to h - y, so the design's (0, 0) lands at the bottom left of the bitmap, whose rows run
  // downward.
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, h);
  cairo_set_matrix(cr.get(), &flip);

  Pattern background(cairo_pattern_create_linear(0, 0, w, h));
  addStops(background.get(), design.background);
  cairo_pattern_set_extend(background.get(), CAIRO_EXTEND_PAD);
  cairo_set_source(cr.get(), background.get());
  cairo_paint(cr.get());

  for (const auto& glow : design.glows) {
    // The inner circle has radius 0, so stop 0 is the centre and stop 1 the rim.
    Pattern radial(cairo_pattern_create_radial(glow.centre.x, glow.centre.y, 0, glow.centre.x, glow.centre.y,
                                               glow.radius));
    addStops(radial.get(), {{0, glow.inner}, {1, glow.outer}});
    // Beyond the rim the pattern is transparent, so painting the whole surface changes only the
    // glow's disc.
    cairo_pattern_set_extend(radial.get(), CAIRO_EXTEND_NONE);
    cairo_set_source(cr.get(), radial.get());
    cairo_paint(cr.get());
  }

  cairo_save(cr.get());
  cairo_move_to(cr.get(), design.waveStart.x, design.waveStart.y);
  // Each segment starts where the previous one ended, so the order start, top, line, bottom makes
  // the outline.
  const auto curve = [&](const WallpaperCurve& c) {
    cairo_curve_to(cr.get(), c.control1.x, c.control1.y, c.control2.x, c.control2.y, c.end.x, c.end.y);
  };
  curve(design.waveTop);
  cairo_line_to(cr.get(), design.waveLineTo.x, design.waveLineTo.y);
  curve(design.waveBottom);
  cairo_close_path(cr.get());
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  // Turns the outline into a clip, so the paint below touches only the wave; cairo_restore() lifts
  // it again.
  cairo_clip(cr.get());
  Pattern veil(cairo_pattern_create_linear(0, 0, w, h));
  addStops(veil.get(), design.veil);
  cairo_pattern_set_extend(veil.get(), CAIRO_EXTEND_NONE);
  cairo_set_source(cr.get(), veil.get());
  cairo_paint(cr.get());
  cairo_restore(cr.get());

  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cr.reset();
  return pictureOf(surface.get());
}

std::optional<WallpaperPicture> CairoWallpaperImaging::fill(int width, int height,
                                                            const WallpaperColour& colour) {
  auto surface = makeSurface(CAIRO_FORMAT_RGB24, width, height);
  if (!surface) return std::nullopt;
  Context cr(cairo_create(surface.get()));
  // RGB24 stores no alpha: a translucent colour is blended over the surface's initial black, so
  // white at alpha 0.5 gives a middle grey.
  cairo_set_source_rgba(cr.get(), colour.red, colour.green, colour.blue, colour.alpha);
  cairo_paint(cr.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cr.reset();
  return pictureOf(surface.get());
}

}  // namespace kestrune
