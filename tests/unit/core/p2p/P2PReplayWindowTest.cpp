#include <gtest/gtest.h>

#include "core/p2p/P2PReplayWindow.hpp"

using namespace kestrune::core;

TEST(P2PReplayWindow, AcceptsEachCounterOnceWithinSixtyFourOfTheHighest) {
  P2PReplayWindow window;
  EXPECT_FALSE(window.wouldAccept(0));
  EXPECT_FALSE(window.accept(0));
  ASSERT_TRUE(window.accept(1));
  EXPECT_FALSE(window.accept(1));  // replay
  ASSERT_TRUE(window.accept(100));
  struct Case {
    std::uint64_t counter;
    bool accepted;
  };
  const Case cases[] = {
      {100, false},  // replay of the highest
      {37, true},    // 63 below, never seen: the window's edge
      {37, false},   // and now a replay
      {36, false},   // 64 below: too old to tell
      {1, false},    // seen long ago and too old anyway
      {99, true},   {99, false},
  };
  for (const auto& c : cases) EXPECT_EQ(window.accept(c.counter), c.accepted) << c.counter;
  EXPECT_EQ(window.highestCounter, 100u);
}

TEST(P2PReplayWindow, JumpsShiftTheBitmapAndAFarJumpForgetsIt) {
  P2PReplayWindow window;
  ASSERT_TRUE(window.accept(10));
  ASSERT_TRUE(window.accept(12));
  EXPECT_EQ(window.bitmap, 0b101u);
  ASSERT_TRUE(window.accept(11));
  EXPECT_EQ(window.bitmap, 0b111u);
  ASSERT_TRUE(window.accept(12 + 64));
  EXPECT_EQ(window.bitmap, 1u);
  EXPECT_FALSE(window.accept(12));
  EXPECT_TRUE(window.accept(12 + 1));  // 63 below the new highest, never seen
  ASSERT_TRUE(window.accept(200));
  EXPECT_EQ(window.bitmap, 1u);
}

TEST(P2PReplayWindow, WorksAtTheTopOfTheCounterRange) {
  P2PReplayWindow window;
  const std::uint64_t top = ~std::uint64_t{0} - 1;
  ASSERT_TRUE(window.accept(top));
  EXPECT_FALSE(window.accept(top));
  EXPECT_TRUE(window.accept(top - 63));
  EXPECT_FALSE(window.accept(top - 64));
  EXPECT_TRUE(window.wouldAccept(top + 1));
}
