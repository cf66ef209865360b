// The direct UDP channel end to end on loopback: a host end and a device end on
// their own sockets, directly or through an in-process path that drops,
// duplicates and reorders datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/p2p/P2PUDPChannel.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/P2PUDPChannelTestAccess.hpp"
#include "tests/support/interop/LossyUdpProxy.hpp"

using namespace kestrune;
using namespace kestrune::core;
using namespace std::chrono_literals;

namespace {

// Both ends through the proxy: each punches the proxy's port that faces it.
std::unique_ptr<test::LossyUdpProxy> buildThroughProxy(test::P2PChannelPair& pair,
                                                       test::LossyUdpProxy::Behaviour behaviour) {
  auto hostSocket = test::openLoopbackSocket();
  auto clientSocket = test::openLoopbackSocket();
  auto proxy =
      std::make_unique<test::LossyUdpProxy>(clientSocket.localPort(), hostSocket.localPort(), behaviour);
  pair.build(std::move(hostSocket), proxy->hostFacingPort(), std::move(clientSocket),
             proxy->clientFacingPort());
  return proxy;
}

Bytes frameBytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::mt19937 random(seed);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// Sends `count` pings over `from`, never more than `window` ahead of what
// `received` shows arrived, as a sender that watches its peer's answers would.
void sendPaced(test::P2PChannelPair& pair, P2PUDPChannel& from, const std::vector<Message>& received,
               int count, int& sent) {
  while (sent < count && sent - static_cast<int>(received.size()) < 150) {
    Message ping(MessageKind::ping);
    ping.timestamp = sent++;
    from.sendMessage(ping);
  }
  (void)pair;
}

}  // namespace

TEST(P2PUDPChannelLoopback, ThousandControlMessagesEachWayInOrderExactlyOnceAtTwentyPercentLoss) {
  test::P2PChannelPair pair;
  auto proxy = buildThroughProxy(pair, {0.2, 0.05, 0.1, 5ms, 31});
  ASSERT_TRUE(pair.connect(10s));
  EXPECT_EQ(pair.host->binding(), pair.client->binding());

  constexpr int count = 1000;
  int sentByHost = 0, sentByClient = 0;
  const auto& atClient = pair.clientRecorder.messages;
  const auto& atHost = pair.hostRecorder.messages;
  ASSERT_TRUE(pair.pumpUntil(
      [&] {
        sendPaced(pair, *pair.host, atClient, count, sentByHost);
        sendPaced(pair, *pair.client, atHost, count, sentByClient);
        return (atClient.size() >= count && atHost.size() >= count) || pair.hostRecorder.closeCount > 0 ||
               pair.clientRecorder.closeCount > 0;
      },
      60s));
  pair.pumpFor(200ms);  // late duplicates must not deliver again
  ASSERT_EQ(pair.hostRecorder.closeCount, 0) << *pair.hostRecorder.closeReason;
  ASSERT_EQ(pair.clientRecorder.closeCount, 0) << *pair.clientRecorder.closeReason;
  ASSERT_EQ(atClient.size(), static_cast<std::size_t>(count));
  ASSERT_EQ(atHost.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(atClient[i].timestamp, i);
    EXPECT_EQ(atHost[i].timestamp, i);
  }
  EXPECT_GT(proxy->dropped(), 100u);
}

TEST(P2PUDPChannelLoopback, TwoMebibyteFramesArriveWholeWithoutLoss) {
  test::P2PChannelPair pair;
  // A frame may take this long to arrive on a busy machine (a debug build
  // reads 1,907 records); the device keeps a partial frame up to 2 s.
  pair.clientVideoStaleTimeout = 2.0;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  // What the kernel granted decides how large a burst the socket can hold.
  EXPECT_GT(pair.client->grantedReceiveBufferBytes(), 0);
  std::vector<VideoPacket> sent;
  for (std::uint32_t i = 0; i < 3; ++i) {
    VideoPacket frame{1, i == 0, 0.04 * i, frameBytes(2'097'152, i)};
    bool done = false, delivered = false;
    pair.host->sendVideo(frame, [&](bool ok) {
      done = true;
      delivered = ok;
    });
    sent.push_back(frame);
    ASSERT_TRUE(pair.pumpUntil([&] { return done && pair.clientRecorder.videos.size() == sent.size(); }, 10s))
        << "frame " << i << " granted receive buffer " << pair.client->grantedReceiveBufferBytes()
        << ", sent " << done << "/" << delivered << ", send failures " << pair.host->statistics().sendFailures
        << ", received " << pair.client->statistics().datagramsReceived << ", frames dropped "
        << pair.client->statistics().videoFramesDropped;
    EXPECT_TRUE(delivered);
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(pair.clientRecorder.videos[i], sent[i]);
}

TEST(P2PUDPChannelLoopback, FramesUnderLossAreDroppedWholeNeverDeliveredCorrupt) {
  test::P2PChannelPair pair;
  auto proxy = buildThroughProxy(pair, {0, 0.05, 0.1, 3ms, 77});
  int keyframeRequests = 0;
  pair.client->onKeyframeNeeded = [&] { ++keyframeRequests; };
  ASSERT_TRUE(pair.connect());
  proxy->setLoss(0.2);
  std::vector<VideoPacket> sent;
  for (std::uint32_t i = 0; i < 4; ++i) {
    VideoPacket frame{1, true, 0.1 * i, frameBytes(2'097'152, 100 + i)};
    sent.push_back(frame);
    bool done = false;
    pair.host->sendVideo(frame, [&](bool) { done = true; });
    ASSERT_TRUE(pair.pumpUntil([&] { return done; }));
    pair.pumpFor(300ms);  // past the stale time-out: the partial frame goes
  }
  // Nothing of a lossy 1,907-fragment frame can be put together; whatever
  // arrived is a frame exactly as sent.
  for (const auto& video : pair.clientRecorder.videos) {
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), video) != sent.end());
  }
  EXPECT_GE(keyframeRequests, 1);
  EXPECT_EQ(test::P2PUDPChannelTestAccess::partialVideoFrames(*pair.client), 0u);
  EXPECT_GT(pair.client->statistics().videoFramesDropped, 0u);

  // The channel is still good: with the path clean again a frame arrives whole.
  // (Reordering is off too: a fragment held back behind 64 newer records is
  // refused by the replay window, which is loss as far as a frame goes.)
  proxy->setLoss(0);
  proxy->setReorder(0);
  VideoPacket clean{1, true, 1.0, frameBytes(300'000, 9)};
  pair.host->sendVideo(clean);
  ASSERT_TRUE(pair.pumpUntil(
      [&] { return !pair.clientRecorder.videos.empty() && pair.clientRecorder.videos.back() == clean; }));
  EXPECT_EQ(pair.clientRecorder.closeCount, 0);
}
