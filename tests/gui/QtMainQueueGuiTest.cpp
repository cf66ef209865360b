/*
 * Checks that tasks given to QtMainQueue run on the Qt event loop in the order they were posted,
 * not inside the posting call, also when another thread posts them. Timers are tried once,
 * cancelled and repeating, and a destroyed queue has to drop what was still waiting. Nothing runs
 * until test::spinUntil turns the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/gui/QtMainQueue.hpp"
#include "tests/gui/GuiProbes.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(QtMainQueueTest, PostsRunInOrderOnTheEventLoopAlsoFromOtherThreads) {
  QtMainQueue queue;
  EXPECT_TRUE(queue.isCurrent());
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "nothing runs inside post()";
  std::atomic<bool> elsewhere{false};
  std::thread other([&] {
    EXPECT_FALSE(queue.isCurrent());
    queue.post([&] {
      EXPECT_TRUE(queue.isCurrent());
      ran.push_back(3);
    });
    queue.postAfter(10ms, [&] { elsewhere = queue.isCurrent(); });
  });
  // Joined before the loop turns, so 3 is queued behind 1 and 2 and the expected order is fixed.
  other.join();
  ASSERT_TRUE(test::spinUntil([&] { return ran.size() == 3 && elsewhere.load(); }, 2s));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainQueueTest, TimersFireAfterTheirDelayAndStopWhenCancelled) {
  QtMainQueue queue;
  int once = 0, cancelled = 0, ticks = 0;
  const auto start = QtMainQueue::Clock::now();
  QtMainQueue::TimePoint firedAt{};
  queue.postAfter(50ms, [&] {
    ++once;
    firedAt = QtMainQueue::Clock::now();
  });
  auto dropped = queue.postAfter(20ms, [&] { ++cancelled; });
  dropped.cancel();
  // Declared ahead of the call, so that the tick can reach its own handle.
  core::TimerHandle repeating;
  repeating = queue.scheduleRepeating(10ms, [&] {
    // Cancelling from inside its own tick ends it.
    if (++ticks == 3) repeating.cancel();
  });
  ASSERT_TRUE(test::spinUntil([&] { return once == 1 && ticks >= 3; }, 2s));
  // Time for a timer that should be dead to show itself: at 10 ms it would tick about ten more
  // times.
  test::spinUntil([] { return false; }, 100ms);
  EXPECT_GE(firedAt - start, 50ms);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(repeating.isActive());
}

TEST(QtMainQueueTest, NothingRunsOnceTheQueueIsGone) {
  int ran = 0;
  {
    QtMainQueue queue;
    queue.post([&] { ++ran; });
    queue.postAfter(1ms, [&] { ++ran; });
    queue.scheduleRepeating(1ms, [&] { ++ran; });
  }
  test::spinUntil([] { return false; }, 50ms);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kestrune
