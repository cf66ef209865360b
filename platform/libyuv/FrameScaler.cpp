/*
 * Fits a BGRA grab into an output frame of either BGRA or planar I420, centred, with black bars
 * where the shapes differ. compose asks fit for the picture's rectangle, blackens the frame if
 * that rectangle leaves any of it bare, then copies, converts or scales into it. Copies and colour
 * conversion go through forEachBand, which may spread rows over helper threads, while scaling runs
 * as one call on the calling thread. The helpers and the I420 scratch frame are made on first need
 * and kept, so one object must not compose two frames at once.
 */
#include "platform/libyuv/FrameScaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <libyuv.h>

namespace kestrune {

namespace {

// Blackens the whole frame, picture area included, so it has to run before the picture is written.
void fillBlack(FrameImage& out) {
  if (out.format == FramePixelFormat::bgra) {
    for (int row = 0; row < out.height; ++row) {
      auto* line =
          reinterpret_cast<std::uint32_t*>(out.planes[0] + static_cast<std::ptrdiff_t>(row) * out.strides[0]);
      // Opaque black: the top byte of the little-endian word is alpha.
      std::fill(line, line + out.width, 0xff000000u);
    }
    return;
  }
  // I420 halves chroma in both directions, rounding up so that an odd last row still has its
  // chroma row. In video range black is luma 16 with neutral chroma 128; zeros in all three planes
  // would show green.
  const int chromaHeight = (out.height + 1) / 2;
  std::memset(out.planes[0], 16, static_cast<std::size_t>(out.strides[0]) * out.height);
  std::memset(out.planes[1], 128, static_cast<std::size_t>(out.strides[1]) * chromaHeight);
  std::memset(out.planes[2], 128, static_cast<std::size_t>(out.strides[2]) * chromaHeight);
}

}  // namespace

// Zero or a negative count becomes one, so threads_ - 1 cannot wrap when it is cast to an unsigned
// size.
FrameScaler::FrameScaler(int threads) : threads_(std::max(threads, 1)) {}

FrameScaler::~FrameScaler() = default;

void FrameScaler::forEachBand(int width, int height, const std::function<void(int, int)>& work) {
  // The product is taken as long so that large sizes do not overflow int. A grab of exactly
  // 1280x720 is already split.
  if (threads_ == 1 || static_cast<long>(width) * height < minimumPixelsToSplit) return work(0, height);
  // One band per thread; the helpers sleep between frames.
  if (!bands_) {
    try {
      bands_ = std::make_unique<core::WorkerLanes>(static_cast<std::size_t>(threads_ - 1));
    } catch (const std::system_error&) {
      // No helper threads to be had: this frame and the next are scaled whole.
      threads_ = 1;
      return work(0, height);
    }
  }
  const int count = static_cast<int>(bands_->lanes());
  // Even first rows keep each band's chroma rows its own.
  const int step = (height / count + 1) & ~1;
  // The lambda borrows this function's locals, so it relies on run returning only once all parts
  // are done.
  bands_->run(bands_->lanes(), [&](std::size_t, std::size_t part) {
    const int band = static_cast<int>(part);
    const int first = std::min(height, band * step);
    const int last = band == count - 1 ? height : std::min(height, first + step);
    if (last > first) work(first, last - first);
  });
}

FrameScaler::Fit FrameScaler::fit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0, targetWidth, targetHeight};
  // The smaller ratio wins, so neither side overflows the target: 1920x1200 into 1280x720 gives
  // 0.6, a 1152x720 picture at x 64, y 0.
  const double scale = std::min(static_cast<double>(targetWidth) / sourceWidth,
                                static_cast<double>(targetHeight) / sourceHeight);
  int width = std::min(targetWidth, static_cast<int>(std::lround(sourceWidth * scale)) & ~1);
  int height = std::min(targetHeight, static_cast<int>(std::lround(sourceHeight * scale)) & ~1);
  // A very thin source can round to 0 rows or columns; it still gets 2, the smallest even size.
  width = std::max(width, 2);
  height = std::max(height, 2);
  return {((targetWidth - width) / 2) & ~1, ((targetHeight - height) / 2) & ~1, width, height};
}

void FrameScaler::compose(const std::uint8_t* bgra, int stride, int width, int height, FrameImage& out) {
  const Fit area = fit(width, height, out.width, out.height);
  if (area.width != out.width || area.height != out.height) fillBlack(out);

  if (out.format == FramePixelFormat::bgra) {
    // Four bytes per pixel, hence area.x * 4; libyuv's ARGB is B, G, R, A in memory, which is the
    // grab's own order.
    std::uint8_t* target = out.planes[0] + static_cast<std::ptrdiff_t>(area.y) * out.strides[0] + area.x * 4;
    if (area.width == width && area.height == height) {
      forEachBand(width, height, [&](int first, int rows) {
        libyuv::ARGBCopy(bgra + static_cast<std::ptrdiff_t>(first) * stride, stride,
                         target + static_cast<std::ptrdiff_t>(first) * out.strides[0], out.strides[0], width,
                         rows);
      });
    } else {
      libyuv::ARGBScale(bgra, stride, width, height, target, out.strides[0], area.width, area.height,
                        libyuv::kFilterBilinear);
    }
    return;
  }

  // Converts the grab into planes straight, band by band: no copy between.
  auto convert = [&](std::uint8_t* const planes[3], const int strides[3]) {
    forEachBand(width, height, [&](int first, int rows) {
      // Exact because bands start on even rows; an odd start would make two bands write the same
      // chroma row.
      const auto chroma = static_cast<std::ptrdiff_t>(first / 2);
      libyuv::ARGBToI420(bgra + static_cast<std::ptrdiff_t>(first) * stride, stride,
                         planes[0] + static_cast<std::ptrdiff_t>(first) * strides[0], strides[0],
                         planes[1] + chroma * strides[1], strides[1], planes[2] + chroma * strides[2],
                         strides[2], width, rows);
    });
  };
  std::uint8_t* y = out.planes[0] + static_cast<std::ptrdiff_t>(area.y) * out.strides[0] + area.x;
  // fit returns even offsets, so halving them keeps chroma lined up with luma.
  std::uint8_t* u = out.planes[1] + static_cast<std::ptrdiff_t>(area.y / 2) * out.strides[1] + area.x / 2;
  std::uint8_t* v = out.planes[2] + static_cast<std::ptrdiff_t>(area.y / 2) * out.strides[2] + area.x / 2;
  if (area.width == width && area.height == height) {
    std::uint8_t* const planes[3] = {y, u, v};
    convert(planes, out.strides);
    return;
  }
  // Converting first and scaling the planes moves 1.5 bytes a pixel instead of 4.
  if (!scratch_ || scratch_->width != width || scratch_->height != height) {
    scratch_ = FrameImage::make(FramePixelFormat::i420, width, height);
  }
  auto& s = *scratch_;
  convert(s.planes, s.strides);
  libyuv::I420Scale(s.planes[0], s.strides[0], s.planes[1], s.strides[1], s.planes[2], s.strides[2], width,
                    height, y, out.strides[0], u, out.strides[1], v, out.strides[2], area.width, area.height,
                    libyuv::kFilterBilinear);
}

}  // namespace kestrune
