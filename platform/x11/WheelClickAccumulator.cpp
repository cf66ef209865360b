/*
 * Adds pixel deltas to a signed remainder for each axis and takes the whole clicks out of it.
 */
#include "platform/x11/WheelClickAccumulator.hpp"

namespace kestrune {

std::int32_t WheelClickAccumulator::take(std::int32_t& carried, std::int32_t pixels) {
  if ((carried > 0 && pixels < 0) || (carried < 0 && pixels > 0)) carried = 0;
  carried += pixels;
  // With 7 carried, 15 more pixels give 2 clicks and leave 2; -15 instead drops the 7, giving -1
  // click and leaving -5.
  const std::int32_t clicks = carried / pixelsPerClick;  // truncates towards zero
  carried -= clicks * pixelsPerClick;
  return clicks;
}

WheelClickAccumulator::Clicks WheelClickAccumulator::add(std::int32_t verticalPixels,
                                                         std::int32_t horizontalPixels) {
  return Clicks{take(vertical_, verticalPixels), take(horizontal_, horizontalPixels)};
}

}  // namespace kestrune
