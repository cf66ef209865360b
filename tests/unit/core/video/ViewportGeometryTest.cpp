/*
 * Checks the geometry that fits a picture into a box and converts points between a view and the
 * unit square of the video shown in it. Each test walks a table of named cases through one
 * stateless call and compares the answer with a hand-worked result. The size calculation answers
 * unusable input with a 2×2 minimum, while the two point conversions answer it with nullopt.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/video/ViewportGeometry.hpp"

using namespace kestrune::core;
using ViewportGeometry::Point;

TEST(ViewportGeometry, AspectFitEvenSize) {
  struct Case {
    const char* name;
    // Box and cap act together: a 2732×2048 box under cap 2560 leaves 2560×2048. A 3024×1964
    // source is then width-limited, and 2560 * 1964 / 3024 = 1662.6 goes down to the even 1662.
    std::int64_t sourceWidth, sourceHeight, boxWidth, boxHeight, cap;
    PixelSize expected;
  };
  // Multiplying this by a box side overflows 64 bits. The exact height, 4096 * (huge - 1) / huge,
  // lies just under 4096, so it drops to 4095 and then to the even 4094; rounding through double
  // would give 4096.
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"capped by the maximum dimension", 3024, 1964, 2732, 2048, 2560, {2560, 1662}},
      {"into the level-1 box", 3024, 1964, 1920, 1439, 2560, {1920, 1246}},
      {"height-limited", 1000, 3000, 1920, 1080, 4096, {360, 1080}},
      {"source side below 2", 1, 1000, 1920, 1080, 4096, {2, 2}},
      {"box side below 2", 1000, 1000, 1, 1080, 4096, {2, 2}},
      {"cap below 2", 1000, 1000, 100, 100, 1, {2, 2}},
      {"height 0 becomes 2", 5000, 2, 100, 100, 4096, {100, 2}},
      {"width 0 becomes 2", 2, 5000, 100, 100, 4096, {2, 100}},
      {"odd limits taken down to even", 1001, 1001, 999, 999, 4096, {998, 998}},
      {"never above the source", 640, 480, 4096, 4096, 4096, {640, 480}},
      {"odd source", 641, 481, 4096, 4096, 4096, {640, 480}},
      {"tie counts as width-limited", 1920, 1080, 1920, 1080, 4096, {1920, 1080}},
      {"16:10 into 16:9", 2880, 1800, 1920, 1080, 4096, {1728, 1080}},
      {"products past 64 bits", huge, huge - 1, 8192, 8192, 4096, {4096, 4094}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by name.
  for (const auto& c : cases)
    EXPECT_EQ(
        ViewportGeometry::aspectFitEvenSize(c.sourceWidth, c.sourceHeight, c.boxWidth, c.boxHeight, c.cap),
        c.expected)
        << c.name;
}

TEST(ViewportGeometry, UnitPoint) {
  struct Case {
    const char* name;
    std::int64_t videoWidth, videoHeight;
    double x, y, viewWidth, viewHeight;
    // nullopt means the point is off the picture or the input is unusable. A miss of 1e-10 is
    // pulled onto the edge, but one of 0.01 is refused.
    std::optional<UnitPoint2D> expected;
  };
  // Comparisons with NaN are false, so a check that only looks for values out of range would let
  // it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // A 1920×1080 video in a 1600×1000 view is 1600×900 at y offset 50.
      {"centre", 1920, 1080, 800, 500, 1600, 1000, UnitPoint2D{0.5, 0.5}},
      {"top-left corner", 1920, 1080, 0, 50, 1600, 1000, UnitPoint2D{0, 0}},
      {"bottom-right corner", 1920, 1080, 1600, 950, 1600, 1000, UnitPoint2D{1, 1}},
      {"on the top bar", 1920, 1080, 800, 20, 1600, 1000, std::nullopt},
      {"on the bottom bar", 1920, 1080, 800, 951, 1600, 1000, std::nullopt},
      {"just outside the left edge", 1920, 1080, -1e-10, 500, 1600, 1000, UnitPoint2D{0, 0.5}},
      {"just below the picture", 1920, 1080, 800, 950 + 1e-10, 1600, 1000, UnitPoint2D{0.5, 1}},
      {"left of the view", 1920, 1080, -0.01, 500, 1600, 1000, std::nullopt},
      // A square video in a 2000×1000 view has bars left and right.
      {"pillarbox centre", 1000, 1000, 1000, 500, 2000, 1000, UnitPoint2D{0.5, 0.5}},
      {"pillarbox left edge", 1000, 1000, 500, 250, 2000, 1000, UnitPoint2D{0, 0.25}},
      {"on the left bar", 1000, 1000, 400, 500, 2000, 1000, std::nullopt},
      {"video 1 wide", 1, 1080, 800, 500, 1600, 1000, std::nullopt},
      {"view width 0", 1920, 1080, 0, 0, 0, 1000, std::nullopt},
      {"NaN point", 1920, 1080, nan, 500, 1600, 1000, std::nullopt},
      {"infinite view", 1920, 1080, 800, 500, inf, 1000, std::nullopt},
      {"product not finite", 1920, 1080, 0, 0, 1e308, 1e308, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ViewportGeometry::unitPoint(c.videoWidth, c.videoHeight, c.x, c.y, c.viewWidth, c.viewHeight),
              c.expected)
        << c.name;
}

TEST(ViewportGeometry, ViewPoint) {
  struct Case {
    const char* name;
    // The rectangle is the picture itself, with no bars to work out: x = 10 + 0.5 * 200 = 110, y =
    // 20 + 0.25 * 100 = 45.
    double unitX, unitY, x, y, width, height;
    std::optional<Point> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Unit values get no tolerance at the tested 1.0001 and -0.0001. In the last row finite inputs
  // add up to 2.7e308, beyond the range of double.
  const Case cases[] = {
      {"inside", 0.5, 0.25, 10, 20, 200, 100, Point{110, 45}},
      {"corners are inside", 1, 0, 10, 20, 200, 100, Point{210, 20}},
      {"unit x above 1", 1.0001, 0.5, 10, 20, 200, 100, std::nullopt},
      {"unit y below 0", 0.5, -0.0001, 10, 20, 200, 100, std::nullopt},
      {"empty rectangle", 0.5, 0.5, 10, 20, 0, 100, std::nullopt},
      {"NaN", nan, 0.5, 10, 20, 200, 100, std::nullopt},
      {"result not finite", 1, 1, 1e308, 0, 1.7e308, 100, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ViewportGeometry::viewPoint(c.unitX, c.unitY, c.x, c.y, c.width, c.height), c.expected)
        << c.name;
}
