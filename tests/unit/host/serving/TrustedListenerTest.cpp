/*
 * Drives a listener wrapper through starting, ready, waiting, failing and stopping, with fake
 * network listeners and a clock moved by hand. The wrapper holds at most one current listener. One
 * that was given up retires until it reports cancelled or a second has passed, and a start that
 * arrives meanwhile is parked. The tests read the outcome from two logs: the listeners the factory
 * has made and the callbacks that have run.
 */
#include <gtest/gtest.h>

#include "host/serving/TrustedListener.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using State = NetworkListener::State;
using Phase = TrustedListener::Phase;
using test::FakeNetworkListener;

// Kept apart from the gtest base so that a test can create further fixtures as plain local
// objects. The queue comes first because the listener is built with it.
struct ListenerFixtureBase {
  test::ManualMainQueue queue;
  std::shared_ptr<TrustedListener> listener = TrustedListener::make(queue);
  std::vector<std::shared_ptr<FakeNetworkListener>> made;
  std::vector<std::string> calls;

  // The tag goes into each logged call and shows which start a callback belongs to. The factory
  // adds to the made list only when it really runs, so the size of that list tells a parked start
  // from one that was carried out.
  void start(const std::string& tag, bool refuse = false) {
    listener->start(
        [this, refuse]() -> core::Expected<std::shared_ptr<NetworkListener>, std::string> {
          if (refuse) return core::Unexpected{std::string("busy")};
          made.push_back(std::make_shared<FakeNetworkListener>());
          return std::shared_ptr<NetworkListener>(made.back());
        },
        [this, tag](IncomingConnection) { calls.push_back(tag + ".connection"); },
        [this, tag] { calls.push_back(tag + ".ready"); }, [this, tag] { calls.push_back(tag + ".waiting"); },
        [this, tag] { calls.push_back(tag + ".failure"); });
  }
};

struct ListenerFixture : ::testing::Test, ListenerFixtureBase {};

TEST_F(ListenerFixture, PhasesFollowTheListenerAndCallEachCallbackOncePerChange) {
  start("a");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->started);
  EXPECT_EQ(listener->phase(), Phase::starting);
  for (auto state :
       {State::setup, State::ready, State::ready, State::waiting, State::waiting, State::ready}) {
    made[0]->report(state);
  }
  // Six reports give three calls: setup changes nothing, and a repeated ready or waiting is
  // dropped.
  EXPECT_EQ(calls, (std::vector<std::string>{"a.ready", "a.waiting", "a.ready"}));
  EXPECT_EQ(listener->phase(), Phase::ready);

  // A second start while one is current changes nothing.
  start("b");
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(listener->phase(), Phase::ready);
}

TEST_F(ListenerFixture, ConnectionsReachTheOwnerOnlyWhileCurrentAndReady) {
  start("a");
  auto channel = std::make_shared<test::FakeChannel>();
  made[0]->offer({channel, "10.0.0.2"});  // still starting
  // A connection that comes too early is closed, not kept for later; otherwise its channel would
  // stay open without an owner.
  EXPECT_EQ(channel->closes, 1);
  made[0]->report(State::ready);
  auto admitted = std::make_shared<test::FakeChannel>();
  made[0]->offer({admitted, "10.0.0.2"});
  EXPECT_EQ(admitted->closes, 0);
  EXPECT_EQ(calls.back(), "a.connection");
  listener->stop(false);
  EXPECT_FALSE(made[0]->offer({std::make_shared<test::FakeChannel>(), "x"}));  // handler removed
}

TEST_F(ListenerFixture, CancelledOrFailedWhileCurrentIsAFailure) {
  // Each state gets a fresh fixture, because the first pass leaves its listener failed and
  // retiring.
  for (auto state : {State::failed, State::cancelled}) {
    ListenerFixtureBase f;
    f.start("a");
    f.made[0]->report(State::ready);
    f.made[0]->report(state);
    EXPECT_EQ(f.listener->phase(), Phase::failed);
    EXPECT_EQ(f.calls.back(), "a.failure");
    EXPECT_TRUE(f.made[0]->cancelled);
    EXPECT_TRUE(f.listener->isRetiring());
  }
}

TEST_F(ListenerFixture, FactoryRefusalFails) {
  start("a", true);
  EXPECT_EQ(listener->phase(), Phase::failed);
  // The refusal arrives through the failure callback, without the queue being run.
  EXPECT_EQ(calls, std::vector<std::string>{"a.failure"});
}

TEST_F(ListenerFixture, StartsWhileRetiringAreParkedAndOnlyTheLatestRuns) {
  start("a");
  made[0]->report(State::ready);
  listener->stop(false);
  EXPECT_EQ(listener->phase(), Phase::stopped);
  start("b");
  start("c");
  EXPECT_EQ(made.size(), 1u);
  // The phase already says starting although the factory has not run for b or c; c has replaced b
  // as the parked start.
  EXPECT_EQ(listener->phase(), Phase::starting);
  made[0]->report(State::cancelled);  // the old listener is gone: the parked start runs
  ASSERT_EQ(made.size(), 2u);
  made[1]->report(State::ready);
  EXPECT_EQ(calls.back(), "c.ready");
  // The retirement's time-out later finds nothing to do.
  queue.advanceSeconds(2);
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(ListenerFixture, RetirementEndsAfterOneSecondWithoutACancelledReport) {
  start("a");
  listener->stop(false);
  start("b");
  queue.advanceSeconds(0.9);
  EXPECT_EQ(made.size(), 1u);
  // The total is now 1.1 seconds, past the limit, so b starts without any word from the old
  // listener.
  queue.advanceSeconds(0.2);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_FALSE(listener->isRetiring());
  made[0]->report(State::cancelled);  // late: nobody listens any more
  EXPECT_EQ(listener->phase(), Phase::starting);
}

TEST_F(ListenerFixture, StopDropsAParkedStart) {
  start("a");
  listener->stop(false);
  start("b");
  listener->stop(true);
  // The argument of stop chooses between failed and stopped as the final phase, even when only a
  // parked start is left to drop.
  EXPECT_EQ(listener->phase(), Phase::failed);
  queue.advanceSeconds(2);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(listener->hasPendingStart());
}

TEST_F(ListenerFixture, StopWithNothingCurrentOnlySetsThePhase) {
  listener->stop(false);
  EXPECT_EQ(listener->phase(), Phase::stopped);
  EXPECT_FALSE(listener->isRetiring());
}

}  // namespace
}  // namespace kestrune
