#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/runtime/WorkerPool.hpp"

using namespace kestrune::core;
using namespace std::chrono_literals;

namespace {

std::string currentThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

// A job that blocks (a resolver waiting for its time-out) holds one thread;
// the next jobs run on the others meanwhile, each thread named after the pool.
TEST(WorkerPool, ABlockedJobLeavesTheOtherThreadsFreeAndThreadsCarryThePoolsName) {
  WorkerPool pool("kestrune-work", 3);
  ASSERT_EQ(pool.threads(), 3u);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.post([&blocked, released] {
      ++blocked;
      released.wait();
    }));
  }
  std::promise<std::string> ran;
  ASSERT_TRUE(pool.post([&ran] { ran.set_value(currentThreadName()); }));
  auto name = ran.get_future();
  ASSERT_EQ(name.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name.get().rfind("kestrune-wor", 0), 0u);
  release.set_value();
}

// Shutdown lets the running job end, never starts the waiting ones, refuses
// later posts and destroys what the dropped jobs held.
TEST(WorkerPool, ShutdownFinishesTheRunningJobAndDropsTheWaitingOnes) {
  auto pool = std::make_unique<WorkerPool>("test", 1);
  std::promise<void> started, release;
  std::atomic<bool> runningFinished{false}, waitingRan{false};
  ASSERT_TRUE(pool->post([&] {
    started.set_value();
    release.get_future().wait();
    runningFinished = true;
  }));
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(pool->post([&waitingRan, held = std::move(held)] { waitingRan = true; }));
  started.get_future().wait();
  std::thread stopper([&] { pool->shutdown(); });
  // The running job is let go only once the stopper has closed the queue,
  // which shows as the first refused post (a probe taken before that waits
  // behind the running job and is dropped with the others).
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !pool->post([&waitingRan] { waitingRan = true; });
    if (!closed) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed) << "shutdown did not close the queue";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(runningFinished);
  EXPECT_FALSE(waitingRan);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(pool->post([] {}));
}
