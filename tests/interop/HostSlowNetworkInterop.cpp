// A device on a slow link, through a delaying TCP proxy between ConnectCore's
// client and the host's real listener: the heartbeat pings every peer every
// two seconds, also one whose handshake is still under way, and that must not
// cost the login. A silent TCP peer is closed at its deadline, not before.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/DelayingProxy.hpp"
#include "tests/support/interop/LoopbackHost.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Kind = core::MessageKind;

struct HostSlowNetworkInterop : ::testing::Test, test::LoopbackHost {
  void SetUp() override { ASSERT_TRUE(launch()); }
  void TearDown() override { shutDown(); }

  double virtualSeconds(core::MainQueue::TimePoint since) const {
    return std::chrono::duration<double>(queue.now() - since).count();
  }
};

TEST_F(HostSlowNetworkInterop, AFirstFlightHeldPastAHeartbeatStillLogsIn) {
  test::DelayingProxy proxy(port, {2500ms, 0ms});
  auto& attempt = startLogin(proxy.port(), device);
  ASSERT_TRUE(pumpInRealTime([&] { return attempt.loggedIn() || attempt.closed(); }))
      << "neither logged in nor closed";
  EXPECT_TRUE(attempt.loggedIn()) << attempt.recorder.closeReason.value_or("");
  EXPECT_FALSE(attempt.closed());
  // The heartbeat's ping, sent while the handshake was held, waited for the
  // channel and arrived first.
  ASSERT_FALSE(attempt.recorder.messages.empty());
  EXPECT_EQ(attempt.recorder.messages.front().kind, Kind::ping);
  EXPECT_TRUE(model->hasActiveSession());
}

TEST_F(HostSlowNetworkInterop, TwentyLoginsInARowOverAHundredAndFiftyMillisecondsEachWay) {
  test::DelayingProxy proxy(port, {0ms, 150ms});
  int loggedIn = 0;
  int handshakesPinged = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto& attempt = startLogin(proxy.port(), device);
    ASSERT_TRUE(pumpInRealTime([&] { return attempt.loggedIn() || attempt.closed(); }));
    if (attempt.loggedIn()) ++loggedIn;
    if (!attempt.recorder.messages.empty() && attempt.recorder.messages.front().kind == Kind::ping) {
      ++handshakesPinged;
    }
    ASSERT_TRUE(hangUp(attempt));
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
    // Six connections a minute per address: the next login comes ten seconds later.
    queue.advanceSeconds(10);
  }
  EXPECT_EQ(loggedIn, 20);
  std::printf("logins: %d of 20; the heartbeat fell into %d handshakes\n", loggedIn, handshakesPinged);
}

TEST_F(HostSlowNetworkInterop, SilentPeersAreClosedAtTheirDeadlineNotBefore) {
  const auto began = queue.now();
  std::vector<std::unique_ptr<test::SilentPeer>> peers;
  std::vector<double> openedAt;
  std::vector<std::optional<double>> endedAt;
  // Ten silent connections from ten addresses, 0.2 s apart on the host's clock.
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<test::SilentPeer>("127.0.0." + std::to_string(11 + i), port));
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().size() == peers.size(); }));
    openedAt.push_back(virtualSeconds(began));
    endedAt.emplace_back();
    queue.advanceSeconds(0.2);
  }
  // The clock moves in quarter seconds, with time for the network between steps.
  while (virtualSeconds(began) < 16.0) {
    queue.advanceSeconds(0.25);
    pumpUntil([] { return false; }, 10ms);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!endedAt[i] && peers[i]->ended()) endedAt[i] = virtualSeconds(began);
    }
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(endedAt[i]);
    const double lived = *endedAt[i] - openedAt[i];
    EXPECT_GE(lived, 10.0);
    EXPECT_LE(lived, 12.5);
  }
  EXPECT_TRUE(test::inside(*model).peers().empty());
}

}  // namespace
}  // namespace kestrune
