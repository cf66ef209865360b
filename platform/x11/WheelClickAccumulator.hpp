#pragma once

#include <cstdint>

namespace kestrune {

// X has whole wheel clicks only. Pixel deltas add up per axis until they make
// a click; the rest carries over to the next event, and turning the other way
// drops what was left so that the new direction answers at once.
class WheelClickAccumulator {
 public:
  static constexpr std::int32_t pixelsPerClick = 10;

  struct Clicks {
    std::int32_t vertical = 0;    // positive: up
    std::int32_t horizontal = 0;  // positive: left
  };

  Clicks add(std::int32_t verticalPixels, std::int32_t horizontalPixels);
  void reset() { vertical_ = horizontal_ = 0; }

 private:
  static std::int32_t take(std::int32_t& carried, std::int32_t pixels);

  std::int32_t vertical_ = 0;
  std::int32_t horizontal_ = 0;
};

}  // namespace kestrune
