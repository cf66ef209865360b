/*
 * Checks the main-queue contract on two implementations: one driven by a manual clock, one running
 * on Boost.Asio in real time. Tasks and timers run only while the test advances or runs the queue,
 * on the thread that does so. Other threads may post, either to the queue itself or through its
 * gate, which can outlive the queue and then refuses. The Asio tests end their runs with stop(),
 * so the longer run times are only upper bounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

using namespace kestrune;
using core::seconds;

// Tasks due at the same moment keep their posting order, so 22 follows 2. The task due at 2
// seconds was posted first and still runs last.
TEST(ManualMainQueue, RunsInDueThenPostingOrder) {
  test::ManualMainQueue queue;
  std::vector<int> order;
  queue.postAfter(seconds(2), [&] { order.push_back(3); });
  queue.postAfter(seconds(1), [&] { order.push_back(2); });
  queue.post([&] { order.push_back(1); });
  queue.postAfter(seconds(1), [&] { order.push_back(22); });
  EXPECT_TRUE(order.empty());
  queue.runPending();
  EXPECT_EQ(order, (std::vector<int>{1}));
  queue.advanceSeconds(0.999);
  EXPECT_EQ(order, (std::vector<int>{1}));
  queue.advanceSeconds(0.001);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22}));
  queue.advanceSeconds(5);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST(ManualMainQueue, RepeatingTimersAndCancel) {
  test::ManualMainQueue queue;
  int heartbeats = 0;
  int ticks = 0;
  auto heartbeat = queue.scheduleRepeating(seconds(2.0), [&] { ++heartbeats; });
  core::TimerHandle tick;
  tick = queue.scheduleRepeating(seconds(0.5), [&] {
    // The timer cancels itself from its own callback, at 1.5 seconds. The handle is declared
    // beforehand so that the callback can refer to it.
    if (++ticks == 3) tick.cancel();
  });
  queue.advanceSeconds(10);
  // Firings at 2, 4, 6, 8 and 10 seconds: the one due exactly at the end of the advance counts.
  EXPECT_EQ(heartbeats, 5);
  EXPECT_EQ(ticks, 3);
  heartbeat.cancel();
  queue.advanceSeconds(10);
  EXPECT_EQ(heartbeats, 5);
  EXPECT_EQ(queue.scheduledCount(), 0u);
}

// Leaving the block destroys the timer a second before it is due, so the callback cannot run after
// its owner has gone.
TEST(ManualMainQueue, ScopedTimerCancelsWithItsOwner) {
  test::ManualMainQueue queue;
  bool fired = false;
  {
    core::ScopedTimer timer(queue.postAfter(seconds(1), [&] { fired = true; }));
    EXPECT_TRUE(timer.isActive());
  }
  queue.advanceSeconds(2);
  EXPECT_FALSE(fired);
}

TEST(AsioMainQueue, PostsFromOtherThreadsRunOnTheMainThread) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime(2);
  std::atomic<bool> onMain{false};
  int repeats = 0;
  queue.scheduleRepeating(std::chrono::milliseconds(1), [&] { ++repeats; });
  boost::asio::post(runtime.context(), [&] {
    queue.post([&] {
      onMain = queue.isCurrent();
      // Twenty milliseconds leave the 1 ms timer time for at least two firings before the run
      // stops.
      queue.postAfter(std::chrono::milliseconds(20), [&] { queue.stop(); });
    });
  });
  // Before the queue runs, not even the thread that will run it counts as current.
  EXPECT_FALSE(queue.isCurrent());
  queue.runFor(std::chrono::seconds(5));
  EXPECT_TRUE(onMain);
  EXPECT_GE(repeats, 2);
}

// Asio leaves an io_context that ran out of work stopped until it is restarted, so a task posted
// between two runs shows whether the second run really starts.
TEST(AsioMainQueue, RunsAgainAfterARunEndedWithNothingQueued) {
  core::AsioMainQueue queue;
  queue.runFor(std::chrono::milliseconds(5));
  int ran = 0;
  std::thread other([&] {
    queue.post([&] {
      ++ran;
      queue.stop();
    });
  });
  other.join();
  queue.runFor(std::chrono::seconds(5));
  EXPECT_EQ(ran, 1);
}

// Each pass ends through stop(), which must not carry over and cut the next run short.
TEST(AsioMainQueue, EveryRunForRunsWhatFallsDueWithinIt) {
  core::AsioMainQueue queue;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    bool fired = false;
    queue.postAfter(std::chrono::milliseconds(10), [&] {
      fired = true;
      queue.stop();
    });
    queue.runFor(std::chrono::seconds(5));
    EXPECT_TRUE(fired);
  }
}

// A thread that outlives its queue posts through the queue's gate: while the
// queue lives the tasks arrive; from its destructor on, every post is
// refused, also one racing the destruction.
TEST(MainQueueGate, PostsArriveWhileTheQueueLivesAndAreRefusedOnceItGoes) {
  auto queue = std::make_unique<core::AsioMainQueue>();
  auto gate = queue->gate();
  int ran = 0;
  EXPECT_TRUE(gate->post([&] { ++ran; }));
  queue->runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 1);

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread poster([&] {
    while (!stop) {
      if (!gate->post([] {})) ++refused;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.reset();
  // Read after the destructor has returned, so any later growth comes from posts made to a queue
  // that no longer exists.
  const int refusedAtDestruction = refused.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  poster.join();
  EXPECT_GT(refused.load(), refusedAtDestruction);
  EXPECT_FALSE(gate->post([] {}));

  auto manual = std::make_unique<test::ManualMainQueue>();
  auto manualGate = manual->gate();
  manual.reset();
  EXPECT_FALSE(manualGate->post([] {}));
}
