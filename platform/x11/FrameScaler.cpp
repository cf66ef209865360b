/*
 * Places a BGRA picture inside a BGRA or I420 frame. compose() asks fit() for the rectangle,
 * paints the frame black when the rectangle leaves part of it free, and then copies, converts or
 * scales straight into place. The black has to come first, as it covers the whole frame.
 */
#include "platform/x11/FrameScaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <libyuv.h>

namespace kestrune {

namespace {

void fillBlack(FrameImage& out) {
  if (out.format == FramePixelFormat::bgra) {
    for (int row = 0; row < out.height; ++row) {
      auto* line =
          reinterpret_cast<std::uint32_t*>(out.planes[0] + static_cast<std::ptrdiff_t>(row) * out.strides[0]);
      // On a little-endian machine this word is stored as B, G, R, A with alpha 255, so the black
      // is opaque.
      std::fill(line, line + out.width, 0xff000000u);
    }
    return;
  }
  // Chroma rows round up: a picture 5 rows high has 3 of them.
  const int chromaHeight = (out.height + 1) / 2;
  std::memset(out.planes[0], 16, static_cast<std::size_t>(out.strides[0]) * out.height);
  std::memset(out.planes[1], 128, static_cast<std::size_t>(out.strides[1]) * chromaHeight);
  std::memset(out.planes[2], 128, static_cast<std::size_t>(out.strides[2]) * chromaHeight);
}

}  // namespace

FrameScaler::Fit FrameScaler::fit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
  // Answered before the divisions below, which need a source side above zero.
  if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0, targetWidth, targetHeight};
  // The smaller ratio fits both sides. 1920x1080 into 1280x1024 takes 0.667 rather than 0.948,
  // giving 1280x720 at y 152.
  const double scale = std::min(static_cast<double>(targetWidth) / sourceWidth,
                                static_cast<double>(targetHeight) / sourceHeight);
  // Clearing the lowest bit makes the side even, because one I420 chroma sample covers two pixels
  // each way.
  int width = std::min(targetWidth, static_cast<int>(std::lround(sourceWidth * scale)) & ~1);
  int height = std::min(targetHeight, static_cast<int>(std::lround(sourceHeight * scale)) & ~1);
  // A very flat source can round to nothing: 4000x1 into 1280x720 gives a height of 0, raised here
  // to 2.
  width = std::max(width, 2);
  height = std::max(height, 2);
  return {((targetWidth - width) / 2) & ~1, ((targetHeight - height) / 2) & ~1, width, height};
}

void FrameScaler::compose(const std::uint8_t* bgra, int stride, int width, int height, FrameImage& out) {
  const Fit area = fit(width, height, out.width, out.height);
  if (area.width != out.width || area.height != out.height) fillBlack(out);

  if (out.format == FramePixelFormat::bgra) {
    std::uint8_t* target = out.planes[0] + static_cast<std::ptrdiff_t>(area.y) * out.strides[0] + area.x * 4;
    if (area.width == width && area.height == height) {
      libyuv::ARGBCopy(bgra, stride, target, out.strides[0], width, height);
    } else {
      libyuv::ARGBScale(bgra, stride, width, height, target, out.strides[0], area.width, area.height,
                        libyuv::kFilterBilinear);
    }
    return;
  }

  std::uint8_t* y = out.planes[0] + static_cast<std::ptrdiff_t>(area.y) * out.strides[0] + area.x;
  // area.x and area.y are even, so halving them lands on the chroma sample that belongs to the
  // same pixel.
  std::uint8_t* u = out.planes[1] + static_cast<std::ptrdiff_t>(area.y / 2) * out.strides[1] + area.x / 2;
  std::uint8_t* v = out.planes[2] + static_cast<std::ptrdiff_t>(area.y / 2) * out.strides[2] + area.x / 2;
  if (area.width == width && area.height == height) {
    libyuv::ARGBToI420(bgra, stride, y, out.strides[0], u, out.strides[1], v, out.strides[2], width, height);
    return;
  }
  // Converting first and scaling the planes moves 1.5 bytes a pixel instead of 4.
  if (!scratch_ || scratch_->width != width || scratch_->height != height) {
    // The scratch picture has the source's size and is replaced when that size changes; otherwise
    // it is reused from frame to frame.
    scratch_ = FrameImage::make(FramePixelFormat::i420, width, height);
  }
  auto& s = *scratch_;
  libyuv::ARGBToI420(bgra, stride, s.planes[0], s.strides[0], s.planes[1], s.strides[1], s.planes[2],
                     s.strides[2], width, height);
  libyuv::I420Scale(s.planes[0], s.strides[0], s.planes[1], s.strides[1], s.planes[2], s.strides[2], width,
                    height, y, out.strides[0], u, out.strides[1], v, out.strides[2], area.width, area.height,
                    libyuv::kFilterBilinear);
}

}  // namespace kestrune
