/*
 * Computes an even picture size in whole numbers, and converts points between a view and the unit
 * square in floating point. The size path compares ratios by cross-multiplying in 128 bits, picks
 * the limiting side and derives the other from it. The two point functions keep no state and
 * return nothing for non-finite input or results.
 */
#include "core/video/ViewportGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::core::ViewportGeometry {

namespace {
using Wide = __int128;

// Rounds toward zero, which is down for the sizes of 2 or more passed here.
std::int64_t evenFloor(std::int64_t value) {
  return value - (value % 2);
}

// `dependent` × `scaled` / `reference`, then the 2 floor or the limit, even.
std::int64_t otherSide(std::int64_t dependent, std::int64_t scaled, std::int64_t reference,
                       std::int64_t limit) {
  const Wide side = Wide{dependent} * scaled / reference;
  // A source of 10000×10 at width 1000 gives a height of 1, which evenFloor would turn into 0.
  if (side < 3) return 2;
  return evenFloor(static_cast<std::int64_t>(std::min<Wide>(limit, side)));
}
}  // namespace

// Width limits when the source is at least as wide in proportion as the allowed area. For
// 1920×1080 in a 1280×1000 box with a cap of 4096, 1920·1000 exceeds 1080·1280, so width is 1280
// and height 1080·1280/1920 = 720.
PixelSize aspectFitEvenSize(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t boxWidth,
                            std::int64_t boxHeight, std::int64_t longSideCap) {
  if (std::min({sourceWidth, sourceHeight, boxWidth, boxHeight, longSideCap}) < 2) return {2, 2};
  const std::int64_t maxWidth = std::min({longSideCap, boxWidth, sourceWidth});
  const std::int64_t maxHeight = std::min({longSideCap, boxHeight, sourceHeight});
  // The products of two 64-bit sides need 128 bits to compare exactly.
  if (Wide{sourceWidth} * maxHeight >= Wide{sourceHeight} * maxWidth) {
    const std::int64_t width = evenFloor(maxWidth);
    return {width, otherSide(sourceHeight, width, sourceWidth, maxHeight)};
  }
  const std::int64_t height = evenFloor(maxHeight);
  return {otherSide(sourceWidth, height, sourceHeight, maxWidth), height};
}

std::optional<UnitPoint2D> unitPoint(std::int64_t videoWidth, std::int64_t videoHeight, double pointX,
                                     double pointY, double viewWidth, double viewHeight) {
  if (!std::isfinite(pointX) || !std::isfinite(pointY) || !std::isfinite(viewWidth) ||
      !std::isfinite(viewHeight) || viewWidth <= 0 || viewHeight <= 0 || videoWidth < 2 || videoHeight < 2)
    return std::nullopt;
  const double videoW = static_cast<double>(videoWidth);
  const double videoH = static_cast<double>(videoHeight);
  const double viewByVideoHeight = viewWidth * videoH;
  const double viewByVideoWidth = viewHeight * videoW;
  if (!std::isfinite(viewByVideoHeight) || !std::isfinite(viewByVideoWidth)) return std::nullopt;

  double pictureWidth = viewWidth;
  double pictureHeight = viewHeight;
  double offsetX = 0;
  double offsetY = 0;
  // A view wider in proportion than the video gets bars at the sides, otherwise above and below. A
  // 1920×1080 video in a 1000×1000 view is 562.5 high with offsetY 218.75, so pointY 218.75 maps
  // to 0.
  if (viewByVideoHeight > viewByVideoWidth) {
    pictureWidth = viewHeight * videoW / videoH;
    offsetX = (viewWidth - pictureWidth) / 2;
  } else {
    pictureHeight = viewWidth * videoH / videoW;
    offsetY = (viewHeight - pictureHeight) / 2;
  }
  // Touches on the picture's very edge must not be lost to rounding.
  const double tolerance = std::max(viewWidth, viewHeight) * 1e-12 + 1e-9;
  if (pointX < offsetX - tolerance || pointY < offsetY - tolerance ||
      pointX > offsetX + pictureWidth + tolerance || pointY > offsetY + pictureHeight + tolerance)
    return std::nullopt;
  const double x = std::clamp((pointX - offsetX) / pictureWidth, 0.0, 1.0);
  const double y = std::clamp((pointY - offsetY) / pictureHeight, 0.0, 1.0);
  // std::clamp lets NaN through, which 0/0 yields if a picture side underflows to zero.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return UnitPoint2D{x, y};
}

std::optional<Point> viewPoint(double unitX, double unitY, double rectX, double rectY, double rectWidth,
                               double rectHeight) {
  for (const double value : {unitX, unitY, rectX, rectY, rectWidth, rectHeight}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (rectWidth <= 0 || rectHeight <= 0 || unitX < 0 || unitX > 1 || unitY < 0 || unitY > 1)
    return std::nullopt;
  const Point point{rectX + unitX * rectWidth, rectY + unitY * rectHeight};
  // Finite inputs can still overflow when the offset is added.
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
  return point;
}

}  // namespace kestrune::core::ViewportGeometry
