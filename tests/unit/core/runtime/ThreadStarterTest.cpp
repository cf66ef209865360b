// Operations that start a thread when they begin, given a starter that
// cannot create one (as at the process's thread limit): each fails as its
// own operation, on its usual path, and the process goes on.
#include <gtest/gtest.h>

#include <future>
#include <system_error>

#include "core/p2p/AsioThreadSTUNDiscovery.hpp"
#include "core/reachability/AsioSTUNProbe.hpp"
#include "core/runtime/JobThread.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"

namespace kestrune::core {
namespace {

// What std::thread throws when the system has no thread to give.
ThreadStarter refusing() {
  return ThreadStarter([](ThreadStarter::Body) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
}

TEST(ThreadStarter, StartsAThreadOrSaysThereIsNone) {
  bool ran = false;
  auto thread = ThreadStarter().start([&] { ran = true; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(refusing().start([] {}));
}

TEST(ThreadStarter, AJobThreadWithoutItsThreadAbandonsEveryJobAtOnce) {
  JobThread jobs(refusing());
  EXPECT_FALSE(jobs.isRunning());
  int ran = 0, abandoned = 0;
  jobs.post({[&] { ++ran; }, [&] { ++abandoned; }});
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(abandoned, 1);
}

TEST(ThreadStarter, JobsRunInOrderAndThoseLeftAtTheEndAreAbandonedOnce) {
  std::vector<int> order;
  int abandoned = 0;
  {
    // Declared before the thread, so that they outlive the job still running
    // when it ends.
    std::promise<void> release;
    std::promise<void> done;
    std::promise<void> hold;
    std::promise<void> holding;
    JobThread jobs;
    ASSERT_TRUE(jobs.isRunning());
    auto released = release.get_future().share();
    jobs.post({[released] { released.wait(); }, {}});
    for (int i = 0; i < 3; ++i) jobs.post({[&order, i] { order.push_back(i); }, [&] { ++abandoned; }});
    release.set_value();
    jobs.post({[&] { done.set_value(); }, [&] { done.set_value(); }});
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Held up again: what waits behind it when the thread ends is abandoned.
    jobs.post({[&] {
                 holding.set_value();
                 hold.get_future().wait_for(std::chrono::milliseconds(50));
               },
               {}});
    holding.get_future().wait();
    jobs.post({[&] { order.push_back(9); }, [&] { ++abandoned; }});
  }
  EXPECT_EQ(order.size() + abandoned, 4u) << "every job learnt its end once";
}

TEST(ThreadStarter, AP2PDiscoveryWithoutAThreadCompletesAtOnceWithNothingLearnt) {
  P2PSTUNRequest request;
  request.socket = test::openLoopbackSocket();
  request.servers = {STUNServer{"127.0.0.1", 3478}};
  int completions = 0;
  STUNDiscoveryResult got;
  got.natBehavior = NATMappingBehavior::endpointIndependent;
  AsioThreadSTUNDiscovery::discoverer(refusing())(std::move(request), [&](STUNDiscoveryResult result) {
    ++completions;
    got = result;
  });
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(got, STUNDiscoveryResult{});
}

TEST(ThreadStarter, AReachabilityProbeWithoutAThreadCompletesOnTheMainQueueWithNothingLearnt) {
  test::ManualMainQueue queue;
  AsioSTUNProbe probe(queue, refusing());
  std::optional<STUNDiscoveryResult> got;
  probe.probe({STUNServer{"127.0.0.1", 3478}}, 1.0, true, [&](STUNDiscoveryResult result) { got = result; });
  EXPECT_FALSE(got) << "not on the caller's stack";
  queue.runPending();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, STUNDiscoveryResult{});

  // Cancelled before the main queue ran: nothing is told.
  AsioSTUNProbe cancelled(queue, refusing());
  bool told = false;
  cancelled.probe({STUNServer{"127.0.0.1", 3478}}, 1.0, true, [&](STUNDiscoveryResult) { told = true; });
  cancelled.cancel();
  queue.runPending();
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace kestrune::core
