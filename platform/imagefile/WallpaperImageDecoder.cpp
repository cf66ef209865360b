#include "platform/imagefile/WallpaperImageDecoder.hpp"

// jpeglib.h needs the standard declarations before it.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <cstring>

#ifndef KESTRUNE_WALLPAPER_WITHOUT_SVG
#include "platform/rsvg/RsvgWallpaperRenderer.hpp"
#endif

namespace kestrune::WallpaperImageDecoder {

namespace {

// Transparent parts show the thumbnail's backdrop colour, as they would over
// the desktop's own dark background.
constexpr std::uint32_t backR = 15, backG = 26, backB = 46;

bool startsWith(core::ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool acceptsScaledDimensions(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= static_cast<std::uint64_t>(maximumScaledSide) &&
         height <= static_cast<std::uint64_t>(maximumScaledSide) && width * height <= maximumScaledPixels;
}

std::uint32_t composed(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  if (a == 255) return (r << 16) | (g << 8) | b;
  r = (r * a + backR * (255 - a) + 127) / 255;
  g = (g * a + backG * (255 - a) + 127) / 255;
  b = (b * a + backB * (255 - a) + 127) / 255;
  return (r << 16) | (g << 8) | b;
}

// ---- JPEG ----------------------------------------------------------------

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpegFails(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

// Warnings (a truncated or damaged stream) count as failures: a half-grey
// picture is not the wallpaper. Traces are dropped.
void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) jpegFails(info);
}

void jpegProgress(j_common_ptr info) {
  if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > maximumScans)
    jpegFails(info);
}

// Keeps every C++ object out of the frame that calls setjmp, whose locals are
// not to be trusted after a jump back.
struct JpegWork {
  WallpaperPicture picture;
  int orientation = 1;
};

bool decodeJpegInto(core::ByteView bytes, JpegWork& work) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  jpeg_progress_mgr progress;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpegFails;
  failure.manager.emit_message = jpegMessage;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // Beyond this a multi-scan picture's coefficients would need a backing
  // store, which this library lacks: the decode fails instead of growing.
  info.mem->max_memory_to_use = static_cast<long>(maximumWorkingMemory);
  progress.progress_monitor = jpegProgress;
  info.progress = &progress;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) longjmp(failure.jump, 1);
  if (!acceptsScaledDimensions(info.image_width, info.image_height)) longjmp(failure.jump, 1);
  for (auto* marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      const int found = exifOrientation(core::ByteView(marker->data, marker->data_length));
      if (found != 1) {
        work.orientation = found;
        break;
      }
    }
  }
  // The smallest scale that still keeps the longer side at the thumbnail's need.
  const unsigned longer = std::max(info.image_width, info.image_height);
  const unsigned need = std::min<unsigned>(longer, wantedLongerSide);
  unsigned denominator = 8;
  while (denominator > 1 && (longer + denominator - 1) / denominator < need) denominator /= 2;
  info.scale_num = 1;
  info.scale_denom = denominator;
  info.out_color_space = JCS_EXT_BGRX;
  jpeg_calc_output_dimensions(&info);
  if (!acceptsDimensions(info.output_width, info.output_height)) longjmp(failure.jump, 1);
  jpeg_start_decompress(&info);
  auto& picture = work.picture;
  picture.width = static_cast<int>(info.output_width);
  picture.height = static_cast<int>(info.output_height);
  picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(picture.pixels.data() +
                                              static_cast<std::size_t>(info.output_scanline) * picture.width);
    if (jpeg_read_scanlines(&info, &row, 1) != 1) longjmp(failure.jump, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- PNG -----------------------------------------------------------------

struct PngInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > input->size - input->offset) png_error(png, "truncated");
  std::memcpy(out, input->data + input->offset, length);
  input->offset += length;
}

[[noreturn]] void pngFails(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// The box filter that reduces a picture by an integer factor while its rows
// arrive: each output pixel is the mean of a factor × factor block (smaller
// at the right and bottom edges). Rows in order need sums for one band of
// output rows; the passes of an interlaced picture visit every output row
// again, so they need sums for all of it (the reduced picture's size, never
// the full one's).
struct PngReduction {
  std::uint32_t width = 0, height = 0, factor = 1;
  WallpaperPicture picture;
  std::vector<std::uint8_t> row;    // one decoded row
  std::vector<std::uint32_t> sums;  // red, green, blue per output pixel of the band or picture

  void start(std::uint32_t fullWidth, std::uint32_t fullHeight, bool wholePicture) {
    width = fullWidth, height = fullHeight;
    factor = std::max<std::uint32_t>(1, std::max(width, height) / wantedLongerSide);
    picture.width = static_cast<int>((width + factor - 1) / factor);
    picture.height = static_cast<int>((height + factor - 1) / factor);
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
    row.assign(static_cast<std::size_t>(width) * 4, 0);
    if (factor > 1)
      sums.assign(static_cast<std::size_t>(picture.width) * (wholePicture ? picture.height : 1) * 3, 0);
  }

  // Adds count RGBA pixels of full-picture row y, the i-th at column x0 + i × step.
  void add(const std::uint8_t* rgba, std::uint32_t count, std::uint32_t y, std::uint32_t x0,
           std::uint32_t step, std::size_t sumsRow) {
    if (factor == 1) {
      auto* out = &picture.pixels[static_cast<std::size_t>(y) * picture.width];
      for (std::uint32_t i = 0, x = x0; i < count; ++i, x += step, rgba += 4)
        out[x] = composed(rgba[0], rgba[1], rgba[2], rgba[3]);
      return;
    }
    // The output column advances by counting, not dividing: this loop runs for every pixel read.
    auto* sum = &sums[(sumsRow * picture.width + x0 / factor) * 3];
    std::uint32_t within = x0 % factor;
    for (std::uint32_t i = 0; i < count; ++i, rgba += 4) {
      const std::uint32_t pixel = composed(rgba[0], rgba[1], rgba[2], rgba[3]);
      sum[0] += pixel >> 16;
      sum[1] += (pixel >> 8) & 0xFF;
      sum[2] += pixel & 0xFF;
      for (within += step; within >= factor; within -= factor) sum += 3;
    }
  }

  // Turns the sums of output row outY (held at sumsRow) into pixels.
  void emit(std::uint32_t outY, std::size_t sumsRow) {
    if (factor == 1) return;
    const std::uint32_t rows = std::min(factor, height - outY * factor);
    auto* band = &sums[sumsRow * picture.width * 3];
    auto* out = &picture.pixels[static_cast<std::size_t>(outY) * picture.width];
    for (int x = 0; x < picture.width; ++x) {
      const std::uint32_t count = std::min(factor, width - static_cast<std::uint32_t>(x) * factor) * rows;
      auto* sum = band + static_cast<std::size_t>(x) * 3;
      out[x] = ((sum[0] + count / 2) / count << 16) | ((sum[1] + count / 2) / count << 8) |
               (sum[2] + count / 2) / count;
      sum[0] = sum[1] = sum[2] = 0;
    }
  }
};

bool decodePngInto(core::ByteView bytes, PngReduction& work) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFails, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  PngInput input{bytes.data(), bytes.size(), 0};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, maximumScaledSide, maximumScaledSide);
  // Profile chunks are skipped past this size instead of held.
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  // Text is no part of the picture: its chunks are passed over unread. A
  // compressed one would otherwise be inflated whole, and a file may hold
  // thousands of them.
  static const png_byte textChunks[] = {'t', 'E',  'X', 't', '\0', 'z', 'T', 'X',
                                        't', '\0', 'i', 'T', 'X',  't', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, textChunks, 3);
  png_set_read_fn(png, &input, pngRead);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  const int bitsPerPixel = png_get_bit_depth(png, info) * png_get_channels(png, info);
  if (!pngWithinWork(width, height, bitsPerPixel)) png_error(png, "too much work");
  const int colourType = png_get_color_type(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_set_expand(png);
  png_set_strip_16(png);
  if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // The passes of an interlaced picture are read as they are stored, each
  // pixel put in its place by the reduction: libpng's own handling would
  // need the whole picture in memory.
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 4) png_error(png, "unexpected layout");

  work.start(width, height, interlaced);
  if (interlaced) {
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
      const std::uint32_t columns = PNG_PASS_COLS(width, pass), rows = PNG_PASS_ROWS(height, pass);
      if (columns == 0 || rows == 0) continue;  // libpng skips empty passes too
      for (std::uint32_t passRow = 0; passRow < rows; ++passRow) {
        png_read_row(png, work.row.data(), nullptr);
        const std::uint32_t y = PNG_ROW_FROM_PASS_ROW(passRow, pass);
        work.add(work.row.data(), columns, y, PNG_PASS_START_COL(pass), 1u << PNG_PASS_COL_SHIFT(pass),
                 y / work.factor);
      }
    }
    for (std::uint32_t outY = 0; outY < static_cast<std::uint32_t>(work.picture.height); ++outY)
      work.emit(outY, outY);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      png_read_row(png, work.row.data(), nullptr);
      work.add(work.row.data(), width, y, 0, 1, 0);
      if ((y + 1) % work.factor == 0 || y + 1 == height) work.emit(y / work.factor, 0);
    }
  }
  // What follows the picture is not read: trailing data cannot add work.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- WebP ----------------------------------------------------------------

bool isWebp(core::ByteView bytes) {
  return bytes.size() >= 12 && startsWith(bytes, {'R', 'I', 'F', 'F'}) && bytes[8] == 'W' &&
         bytes[9] == 'E' && bytes[10] == 'B' && bytes[11] == 'P';
}

struct WebpOutputFree {
  void operator()(WebPDecBuffer* buffer) const { WebPFreeDecBuffer(buffer); }
};

std::uint32_t readUnsigned(core::ByteView bytes, std::size_t offset, std::size_t size, bool bigEndian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t byte = bytes[offset + (bigEndian ? i : size - 1 - i)];
    value = (value << 8) | byte;
  }
  return value;
}

}  // namespace

bool acceptsDimensions(long width, long height) {
  return width > 0 && height > 0 && width <= maximumSide && height <= maximumSide &&
         static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= maximumPixels;
}

bool pngWithinWork(std::uint64_t width, std::uint64_t height, int bitsPerPixel) {
  if (width == 0 || height == 0 || bitsPerPixel <= 0) return false;
  if (width > static_cast<std::uint64_t>(maximumScaledSide) ||
      height > static_cast<std::uint64_t>(maximumScaledSide))
    return false;
  const std::uint64_t pixels = width * height;
  // The filtered rows zlib inflates: each row's packed samples and its filter byte.
  const std::uint64_t dataBytes = height * ((width * static_cast<std::uint64_t>(bitsPerPixel) + 7) / 8 + 1);
  return pixels <= maximumPngPixels && dataBytes <= maximumPngDataBytes;
}

bool webpWithinWork(long width, long height) {
  return width > 0 && height > 0 &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= maximumWebpPixels;
}

std::optional<WallpaperPicture> decode(core::ByteView bytes) {
  if (startsWith(bytes, {0xFF, 0xD8, 0xFF})) return decodeJpeg(bytes);
  if (startsWith(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return decodePng(bytes);
  if (isWebp(bytes)) return decodeWebp(bytes);
#ifndef KESTRUNE_WALLPAPER_WITHOUT_SVG
  if (looksLikeSvg(bytes)) return RsvgWallpaperRenderer::render(bytes, wantedLongerSide);
#endif
  return std::nullopt;
}

bool looksLikeSvg(core::ByteView bytes) {
  if (startsWith(bytes, {0x1F, 0x8B})) return true;
  std::size_t i = startsWith(bytes, {0xEF, 0xBB, 0xBF}) ? 3 : 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
    ++i;
  return i < bytes.size() && bytes[i] == '<';
}

std::optional<WallpaperPicture> decodeJpeg(core::ByteView bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  JpegWork work;
  if (!decodeJpegInto(bytes, work)) return std::nullopt;
  for (auto& pixel : work.picture.pixels) pixel &= 0x00FFFFFFu;
  return oriented(std::move(work.picture), work.orientation);
}

std::optional<WallpaperPicture> decodePng(core::ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  PngReduction work;
  if (!decodePngInto(bytes, work)) return std::nullopt;
  return std::move(work.picture);
}

std::optional<WallpaperPicture> decodeWebp(core::ByteView bytes) {
  if (!isWebp(bytes)) return std::nullopt;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  // The header alone gives the size and kind: nothing is decoded before the checks.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  if (config.input.has_animation) return std::nullopt;  // which frame would be the wallpaper?
  const int width = config.input.width, height = config.input.height;
  if (!webpWithinWork(width, height)) return std::nullopt;

  // Scaled while decoding, its longer side to what the thumbnail needs:
  // only the reduced picture is held (a lossless one also keeps its own
  // full-size pixels, which the pixel bound keeps within the working memory).
  const int longer = std::max(width, height);
  const int outLonger = std::min(longer, wantedLongerSide);
  const auto scaled = [&](int side) {
    return std::max(1, static_cast<int>((static_cast<std::int64_t>(side) * outLonger + longer / 2) / longer));
  };
  WallpaperPicture picture;
  picture.width = scaled(width);
  picture.height = scaled(height);
  picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
  config.options.use_scaling = picture.width != width || picture.height != height;
  config.options.scaled_width = picture.width;
  config.options.scaled_height = picture.height;
  // Byte order B, G, R, A in memory is the pixel word 0xAARRGGBB on a little-endian machine.
  config.output.colorspace = std::endian::native == std::endian::little ? MODE_BGRA : MODE_ARGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<std::uint8_t*>(picture.pixels.data());
  config.output.u.RGBA.stride = picture.width * 4;
  config.output.u.RGBA.size = picture.pixels.size() * 4;
  const std::unique_ptr<WebPDecBuffer, WebpOutputFree> output(&config.output);
  if (WebPDecode(bytes.data(), bytes.size(), &config) != VP8_STATUS_OK) return std::nullopt;
  for (auto& pixel : picture.pixels)
    pixel = composed((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF, pixel >> 24);
  return picture;
}

int exifOrientation(core::ByteView app1) {
  // "Exif" and two zero bytes, then a TIFF header and its first directory.
  if (!startsWith(app1, {'E', 'x', 'i', 'f', 0, 0})) return 1;
  const auto tiff = app1.subspan(6);
  if (tiff.size() < 8) return 1;
  bool bigEndian = false;
  if (startsWith(tiff, {'M', 'M', 0, 42}))
    bigEndian = true;
  else if (!startsWith(tiff, {'I', 'I', 42, 0}))
    return 1;
  const std::size_t directory = readUnsigned(tiff, 4, 4, bigEndian);
  if (directory < 8 || directory > tiff.size() - 2) return 1;
  const std::size_t count = readUnsigned(tiff, directory, 2, bigEndian);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = directory + 2 + i * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (readUnsigned(tiff, entry, 2, bigEndian) != 0x0112) continue;
    // A SHORT, held in the first two bytes of the value field.
    if (readUnsigned(tiff, entry + 2, 2, bigEndian) != 3) return 1;
    const auto value = static_cast<int>(readUnsigned(tiff, entry + 8, 2, bigEndian));
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

WallpaperPicture oriented(WallpaperPicture picture, int orientation) {
  if (orientation < 2 || orientation > 8 || picture.isEmpty()) return picture;
  const int w = picture.width, h = picture.height;
  const bool swaps = orientation >= 5;
  WallpaperPicture turned;
  turned.width = swaps ? h : w;
  turned.height = swaps ? w : h;
  turned.pixels.resize(picture.pixels.size());
  for (int y = 0; y < turned.height; ++y) {
    for (int x = 0; x < turned.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
        default:
          break;
      }
      turned.pixels[static_cast<std::size_t>(y) * turned.width + x] =
          picture.pixels[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return turned;
}

}  // namespace kestrune::WallpaperImageDecoder
