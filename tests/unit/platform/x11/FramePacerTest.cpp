#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/x11/FramePacer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using Step = FramePacer::Step;

const Clock::time_point origin{};

Clock::time_point at(std::chrono::microseconds offset) {
  return origin + offset;
}

// Plays a stream's loop against a scene whose updates come at the given
// times (damage notices), as the capture thread would: it wakes at each
// update and at wakeAt(), and takes what step() says. Returns, per picture,
// how many updates it showed.
std::vector<int> play(FramePacer& pacer, const std::vector<Clock::time_point>& updates,
                      Clock::time_point end) {
  std::vector<int> shown;
  int waiting = 0;
  std::size_t next = 0;
  Clock::time_point now = origin;
  while (now < end) {
    while (next < updates.size() && updates[next] <= now) {
      pacer.changed();
      ++waiting;
      ++next;
    }
    switch (pacer.step(now)) {
      case Step::picture:
        pacer.tookPicture(now);
        shown.push_back(waiting);
        waiting = 0;
        continue;
      case Step::idle:
        pacer.deliveredIdle(now);
        continue;
      case Step::wait:
        break;
    }
    auto wake = pacer.wakeAt();
    if (next < updates.size()) wake = std::min(wake, updates[next]);
    now = std::max(wake, now + 1us);
  }
  return shown;
}

TEST(FramePacer, TakesChangesAtOnceUpToTwoInARowThenOneAnInterval) {
  FramePacer pacer(60, origin);
  EXPECT_EQ(pacer.step(origin), Step::picture) << "a new stream shows the screen at once";
  pacer.tookPicture(origin);
  EXPECT_EQ(pacer.step(at(1ms)), Step::wait);
  pacer.changed();
  ASSERT_EQ(pacer.step(at(1ms)), Step::picture) << "the bucket holds two";
  pacer.tookPicture(at(1ms));
  pacer.changed();
  EXPECT_EQ(pacer.step(at(10ms)), Step::wait) << "more than fps pictures a second";
  EXPECT_EQ(pacer.wakeAt(), origin + pacer.interval());
  EXPECT_EQ(pacer.step(origin + pacer.interval()), Step::picture);
}

TEST(FramePacer, AChangeAfterItsSlotIsTakenWhenItComesNotAtTheNextTick) {
  FramePacer pacer(60, origin);
  pacer.tookPicture(origin);
  pacer.deliveredIdle(origin + pacer.interval());
  pacer.changed();
  // Between two ticks: a clock of the stream's own would take it 11 ms later.
  EXPECT_EQ(pacer.step(at(22ms)), Step::picture);
}

TEST(FramePacer, IdleFramesOnceAnIntervalWhileNothingChanges) {
  FramePacer pacer(10, origin);
  pacer.tookPicture(origin);
  EXPECT_FALSE(pacer.tickDue(at(99ms)));
  EXPECT_EQ(pacer.step(at(99ms)), Step::wait);
  EXPECT_EQ(pacer.wakeAt(), at(100ms));
  EXPECT_TRUE(pacer.tickDue(at(100ms)));
  EXPECT_EQ(pacer.step(at(100ms)), Step::idle);
  pacer.deliveredIdle(at(100ms));
  EXPECT_EQ(pacer.step(at(150ms)), Step::wait);
  EXPECT_EQ(pacer.wakeAt(), at(200ms));
  // A picture starts the interval again.
  pacer.changed();
  ASSERT_EQ(pacer.step(at(150ms)), Step::picture);
  pacer.tookPicture(at(150ms));
  EXPECT_FALSE(pacer.tickDue(at(200ms)));
  EXPECT_EQ(pacer.step(at(250ms)), Step::idle);
}

TEST(FramePacer, AFailedPictureIsTriedAgainAnIntervalLater) {
  FramePacer pacer(10, origin);
  pacer.pictureFailed(origin);
  EXPECT_TRUE(pacer.hasChange());
  EXPECT_EQ(pacer.step(at(50ms)), Step::wait);
  EXPECT_EQ(pacer.step(at(100ms)), Step::picture);
}

TEST(FramePacer, TheScheduleFollowsALateSceneInsteadOfHoldingItBack) {
  FramePacer pacer(10, origin);
  pacer.tookPicture(origin);
  pacer.changed();
  // Due at 100 ms, it came at 190 ms: the next is due 100 ms after it, and may come 100 ms early.
  ASSERT_EQ(pacer.step(at(190ms)), Step::picture);
  pacer.tookPicture(at(190ms));
  pacer.changed();
  ASSERT_EQ(pacer.step(at(200ms)), Step::picture) << "back on the scene's own beat";
  pacer.tookPicture(at(200ms));
  pacer.changed();
  EXPECT_EQ(pacer.step(at(289ms)), Step::wait);
  EXPECT_EQ(pacer.step(at(290ms)), Step::picture);
  // After a long still screen, two at once and no more.
  pacer.tookPicture(at(290ms));
  for (int i = 0; i < 2; ++i) {
    pacer.changed();
    ASSERT_EQ(pacer.step(at(5s)), Step::picture) << i;
    pacer.tookPicture(at(5s));
  }
  pacer.changed();
  EXPECT_EQ(pacer.step(at(5s + 99ms)), Step::wait);
  EXPECT_EQ(pacer.step(at(5s + 100ms)), Step::picture);
}

// A scene playing at the stream's own rate, its updates early and late by up
// to a third of an interval (a player, a scrolling page), gets a picture for
// every update; a clock ticking at that rate would sample it on a beat.
TEST(FramePacer, AJitteryScenePlayingAtTheStreamRateLosesNoUpdate) {
  struct Case {
    int fps;
    double sceneFps;
    std::vector<int> jitterPercent;  // of an interval, repeating
  };
  const Case cases[] = {
      {60, 60.0, {0, 30, -30, 10, 33, -20}},
      {60, 60.0, {20, 20, 20, 20}},
      {60, 59.9, {0, 30, 0, -30}},
      {30, 30.0, {-33, 33}},
      // A stall of one and a half intervals every second, then a catch-up.
      {60, 60.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 150, 70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps stream, scene " << c.sceneFps);
    const auto period = std::chrono::duration<double>(1.0 / c.sceneFps);
    std::vector<Clock::time_point> updates;
    for (int k = 1; k <= 600; ++k) {
      const double jitter = c.jitterPercent[static_cast<std::size_t>(k) % c.jitterPercent.size()] / 100.0;
      updates.push_back(origin + std::chrono::duration_cast<Clock::duration>(period * (k + jitter)));
    }
    FramePacer pacer(c.fps, origin);
    const auto shown = play(pacer, updates, updates.back() + 100ms);
    const auto together = std::count_if(shown.begin(), shown.end(), [](int n) { return n > 1; });
    EXPECT_EQ(together, 0) << "updates shown together in one picture";
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](int n) { return n == 1; }), 600);
  }
}

// However fast the screen changes, no more than two pictures above the rate
// over any stretch.
TEST(FramePacer, AScreenChangingAllTheTimeGetsTheRateAndNoMore) {
  for (const int fps : {30, 60, 120}) {
    SCOPED_TRACE(fps);
    FramePacer pacer(fps, origin);
    std::vector<Clock::time_point> updates;
    for (auto t = 1ms; t < 10s; t += 1ms) updates.push_back(at(t));
    const auto shown = play(pacer, updates, at(10s));
    EXPECT_GE(static_cast<int>(shown.size()), fps * 10 - 1);
    EXPECT_LE(static_cast<int>(shown.size()), fps * 10 + 2);
  }
}

}  // namespace
}  // namespace kestrune
