/*
 * Turns the bytes of an SVG picture into a block of pixels, through checks that run before the
 * costly drawing. render tests the sizes, unpacks gzip input, has SvgExpansion count what the
 * document draws and then lets librsvg parse it. aspectOf supplies the shape from which the pixel
 * size is worked out; cairo paints backdrop and picture into a surface, and its pixels are copied
 * out. A step that fails ends the call with an empty result, and the deleters below let those
 * early returns release the GLib and cairo objects.
 */
#include "platform/rsvg/RsvgWallpaperRenderer.hpp"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "platform/rsvg/SvgExpansion.hpp"

namespace kestrune::RsvgWallpaperRenderer {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

// The document's own width ÷ height: from its size in pixels, else from its view box.
std::optional<double> aspectOf(RsvgHandle* handle) {
  double width = 0, height = 0;
  // The quotient is tested as well as its parts: a huge width over a tiny height has two positive
  // parts and can still overflow to infinity.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0 &&
      std::isfinite(width / height))
    return width / height;
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength lengthWidth{}, lengthHeight{};
  RsvgRectangle viewBox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &lengthWidth, &hasHeight, &lengthHeight,
                                       &hasViewBox, &viewBox);
  // Tried when the size gave no usable ratio: a view box 1600 wide and 1000 high gives 1.6.
  if (hasViewBox && viewBox.width > 0 && viewBox.height > 0 && std::isfinite(viewBox.width / viewBox.height))
    return viewBox.width / viewBox.height;
  return std::nullopt;
}

// Tells gzip from plain XML by the two bytes a gzip stream starts with. The length is tested
// first, so a shorter input is not read past its end.
bool isGzip(core::ByteView bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// An SVGZ document unpacked, at most maximumDocumentSize bytes of it: the
// scan reads what librsvg would, and librsvg is given the same bytes.
std::optional<core::Bytes> gunzipped(core::ByteView packed) {
  std::unique_ptr<GZlibDecompressor, ObjectUnref> decompressor(
      g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  core::Bytes out;
  std::size_t in = 0;
  while (out.size() <= maximumDocumentSize) {
    const std::size_t have = out.size();
    // Grows by at most 256 KiB a round, so memory follows what was really unpacked. The cap lies
    // one byte past the maximum: a document of exactly the maximum still gets a round with room to
    // write, in which the converter can report its end.
    out.resize(std::min(have + 256 * 1024, maximumDocumentSize + 1));
    gsize read = 0, written = 0;
    GError* rawError = nullptr;
    const auto result = g_converter_convert(G_CONVERTER(decompressor.get()), packed.data() + in,
                                            packed.size() - in, out.data() + have, out.size() - have,
                                            G_CONVERTER_INPUT_AT_END, &read, &written, &rawError);
    std::unique_ptr<GError, ErrorFree> error(rawError);
    in += read;
    // Cut back to what was written, so that the next round continues right behind it.
    out.resize(have + written);
    if (result == G_CONVERTER_FINISHED) return out;
    // A round that neither reads nor writes would repeat forever, so it ends the work as an error
    // does.
    if (result == G_CONVERTER_ERROR || (read == 0 && written == 0)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WallpaperPicture> render(core::ByteView document, int longerSide) {
  if (document.empty() || document.size() > maximumDocumentSize || longerSide <= 0) return std::nullopt;
  std::optional<core::Bytes> unpacked;
  if (isGzip(document)) {
    unpacked = gunzipped(document);
    if (!unpacked) return std::nullopt;
    // From here on document refers to the unpacked bytes; unpacked is declared outside this block
    // so that they last until the drawing is done.
    document = *unpacked;
  }
  // librsvg has no deadline to give: what it would draw is counted first.
  const auto drawn =
      SvgExpansion::count(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()),
                          maximumExpandedElements);
  if (!drawn || *drawn > maximumExpandedElements) return std::nullopt;

  GError* rawError = nullptr;
  std::unique_ptr<RsvgHandle, ObjectUnref> handle(
      rsvg_handle_new_from_data(document.data(), document.size(), &rawError));
  std::unique_ptr<GError, ErrorFree> error(rawError);
  if (!handle || error) return std::nullopt;
  const auto aspect = aspectOf(handle.get());
  if (!aspect || *aspect > 100 || *aspect < 0.01) return std::nullopt;
  // The longer side gets longerSide and the other follows from the ratio: 400 with 1.6 gives 400
  // by 250. The floor of 1 matters for extreme shapes: 40 with a ratio of 100 would round to a
  // height of 0.
  const int width =
      *aspect >= 1 ? longerSide : std::max(1, static_cast<int>(std::lround(longerSide * *aspect)));
  const int height =
      *aspect >= 1 ? std::max(1, static_cast<int>(std::lround(longerSide / *aspect))) : longerSide;

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // cairo reports a failed creation through the status of the surface it returns, not through a
  // null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
  // The thumbnail's backdrop, as over the desktop's own dark background.
  cairo_set_source_rgb(cr.get(), 15 / 255.0, 26 / 255.0, 46 / 255.0);
  cairo_paint(cr.get());
  const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  rawError = nullptr;
  const bool rendered = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &rawError);
  error.reset(rawError);
  if (!rendered || error || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  // Drawing must be finished before the pixels are read directly.
  cairo_surface_flush(surface.get());

  WallpaperPicture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto* data = cairo_image_surface_get_data(surface.get());
  // A row may be longer than width * 4 bytes, so rows are found by the stride.
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    // ARGB32 pixels are native-endian 32-bit words with premultiplied colour. The backdrop is
    // opaque, so the colour needs no division by alpha, and clearing the top byte leaves
    // 0x00RRGGBB.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x)
      picture.pixels[static_cast<std::size_t>(y) * width + x] = row[x] & 0x00FFFFFFu;
  }
  return picture;
}

}  // namespace kestrune::RsvgWallpaperRenderer
