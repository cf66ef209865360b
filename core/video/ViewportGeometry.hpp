#pragma once

#include <cstdint>
#include <optional>

#include "core/input/UnitPoint2D.hpp"
#include "core/protocol/PixelSize.hpp"

namespace kestrune::core {

// Geometry shared by both ends: sizing every encoded stream, and mapping
// between a letterboxed view of the remote picture and the unit square.
namespace ViewportGeometry {

struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The largest even size with the source's aspect ratio that fits the box, the
// source and the long-side cap; never below 2×2.
PixelSize aspectFitEvenSize(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t boxWidth,
                            std::int64_t boxHeight, std::int64_t longSideCap);

// Where a point of a view that shows the whole video scaled to fit and
// centred falls in the video, in the unit square; nothing on a bar or outside.
std::optional<UnitPoint2D> unitPoint(std::int64_t videoWidth, std::int64_t videoHeight, double pointX,
                                     double pointY, double viewWidth, double viewHeight);

// A unit point placed in a rectangle.
std::optional<Point> viewPoint(double unitX, double unitY, double rectX, double rectY, double rectWidth,
                               double rectHeight);

}  // namespace ViewportGeometry

}  // namespace kestrune::core
