/*
 * Feeds scroll distances to an accumulator and checks the whole clicks each call returns, with a
 * separate remainder for each axis.
 */
#include "platform/x11/WheelClickAccumulator.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(WheelClickAccumulatorTest, CarriesRemaindersAndDropsThemWhenTurning) {
  struct Step {
    std::int32_t vertical, horizontal;
    std::int32_t clicksVertical, clicksHorizontal;
  };
  // Ten pixels make a click.
  const Step steps[] = {
      {4, -4, 0, 0},   {4, -4, 0, 0},          {4, -4, 1, -1},  // 12: one click, 2 carried
      {100, 0, 10, 0},                                          // 102: ten clicks, 2 carried
      {-3, 0, 0, 0},                                            // turning drops the carried 2
      {-7, 25, -1, 2}, {-100, -100, -10, -10},
  };
  // One accumulator serves all rows, so their order matters: had the carried 2 survived the turn,
  // -3 and -7 would reach only -8 and give no click.
  WheelClickAccumulator wheel;
  for (const auto& step : steps) {
    const auto clicks = wheel.add(step.vertical, step.horizontal);
    EXPECT_EQ(clicks.vertical, step.clicksVertical) << step.vertical;
    EXPECT_EQ(clicks.horizontal, step.clicksHorizontal) << step.horizontal;
  }
  // Leaves 9 on each axis; without the reset, adding 1 would make ten and click.
  wheel.add(9, 9);
  wheel.reset();
  const auto afterReset = wheel.add(1, 1);
  EXPECT_EQ(afterReset.vertical, 0);
  EXPECT_EQ(afterReset.horizontal, 0);
}

}  // namespace
}  // namespace kestrune
