// A ready channel's liveness and the handshake's time-out, on the host's
// hand-moved clock: real time only bounds the waits for its 50 ms ticks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cmath>

#include "core/p2p/P2PDatagram.hpp"
#include "core/p2p/P2PKeySchedule.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/P2PUDPChannelTestAccess.hpp"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;
using Access = test::P2PUDPChannelTestAccess;

constexpr const char* responseTimeout = "연결 응답 시간이 초과되었습니다.";
constexpr const char* handshakeTimeout = "P2P 암호화 핸드셰이크 시간이 초과되었습니다.";

// A host end on a manual clock; the device end's clock never moves, so it
// neither times out nor sends anything of its own accord.
struct LivenessRig {
  test::P2PChannelPair pair;
  test::ManualP2PClock hostClock, deviceClock;
  double elapsed = 0;  // on the host's clock since the channel started

  void buildReady() {
    auto hostSocket = test::openLoopbackSocket();
    auto deviceSocket = test::openLoopbackSocket();
    auto host = pair.parameters(SignalingRole::host, deviceSocket.localPort(), std::move(hostSocket));
    auto device = pair.parameters(SignalingRole::client, host.socket->localPort(), std::move(deviceSocket));
    host.clock = hostClock.function();
    device.clock = deviceClock.function();
    pair.host = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(host));
    pair.client = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(device));
    pair.hostRecorder.attach(pair.host);
    pair.clientRecorder.attach(pair.client);
  }

  // A device end on the manual clock (in the rig's tested slot) whose host
  // punches once and never answers its hello.
  void buildAwaitingHello(P2PUDPSocket& peer) {
    auto device = pair.parameters(SignalingRole::client, peer.localPort(), test::openLoopbackSocket());
    device.clock = hostClock.function();
    pair.host = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(device));
    pair.hostRecorder.attach(pair.host);
  }

  // To the nanosecond: a sum of rounded steps would fall short of a bound.
  void advanceTo(double seconds) {
    const auto target = std::chrono::nanoseconds(std::llround(seconds * 1e9));
    const auto now = std::chrono::nanoseconds(std::llround(elapsed * 1e9));
    hostClock.advance(target - now);
    elapsed = seconds;
  }
  // Lets the strand's timer see the clock as it stands now (more than one tick).
  void letTicksRun() { pair.pumpFor(150ms); }
  bool closed() const { return pair.hostRecorder.closeCount > 0; }
};

TEST(P2PUDPChannelLiveness, ClosesOnSilenceOldAgeAndAStalledHandshakeAtTheirBounds) {
  enum class Setup { ready, awaitingHello };
  struct Case {
    const char* name;
    Setup setup;
    // How often, on the host's clock, the device sends a message; 0: it is gone.
    double deviceSpeaksEvery;
    double openAt;
    double closedAt;
    const char* reason;
  };
  const Case cases[] = {
      {"a silent device, 12 s of silence", Setup::ready, 0, 12.0, 12.05, responseTimeout},
      {"a device that speaks, an hour of age", Setup::ready, 10, 3600.0, 3600.05, responseTimeout},
      {"no answer to the device's hello", Setup::awaitingHello, 0, 9.95, 10.0, handshakeTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivenessRig rig;
    std::optional<P2PUDPSocket> device;
    if (c.setup == Setup::ready) {
      rig.buildReady();
      ASSERT_TRUE(rig.pair.connect());
      // A device that answers nothing any more (not even keepalives): its end goes.
      if (c.deviceSpeaksEvery == 0) rig.pair.client.reset();
    } else {
      device.emplace(test::openLoopbackSocket());
      rig.buildAwaitingHello(*device);
      rig.pair.host->start();
      ASSERT_TRUE(rig.pair.pumpUntil([&] { return rig.pair.host->localPort() != 0; }));
      const auto punchKey =
          P2PKeySchedule::derivePunchKey(rig.pair.device.secret, rig.pair.device.id, SignalingRole::client,
                                         rig.pair.clientNonce, rig.pair.hostNonce);
      const auto punch = P2PDatagram::makePunch(P2PDatagram::punch, SignalingRole::host, {1, 2, 3}, punchKey);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(rig.pair.host->localPort());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::sendto(device->fd(), punch.data(), punch.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(rig.pair.pumpUntil(
          [&] { return Access::state(*rig.pair.host) == P2PUDPChannel::State::handshaking; }));
    }
    if (c.deviceSpeaksEvery > 0) {
      std::size_t spoken = 0;
      while (rig.elapsed + c.deviceSpeaksEvery <= c.openAt) {
        rig.advanceTo(rig.elapsed + c.deviceSpeaksEvery);
        Message ping(MessageKind::ping);
        ping.timestamp = static_cast<std::int64_t>(++spoken);
        rig.pair.client->sendMessage(ping);
        ASSERT_TRUE(rig.pair.pumpUntil([&] { return rig.pair.hostRecorder.messages.size() == spoken; }))
            << rig.elapsed;
      }
    }
    rig.advanceTo(c.openAt);
    rig.letTicksRun();
    EXPECT_FALSE(rig.closed()) << "open at " << c.openAt << " s";
    rig.advanceTo(c.closedAt);
    ASSERT_TRUE(rig.pair.pumpUntil([&] { return rig.closed(); }, 5s)) << "closed at " << c.closedAt << " s";
    EXPECT_EQ(rig.pair.hostRecorder.closeReason, c.reason);
    EXPECT_EQ(rig.pair.hostRecorder.closeCount, 1);
  }
}

TEST(P2PUDPChannelLiveness, AReadyChannelSendsAKeepaliveEveryTwoSecondsOfItsClock) {
  LivenessRig rig;
  rig.buildReady();
  ASSERT_TRUE(rig.pair.connect());
  // The first keepalive goes when the channel becomes ready; the next ones
  // follow two seconds of the clock apart, however much real time passes.
  rig.letTicksRun();
  const auto received = [&] { return rig.pair.client->statistics().datagramsReceived; };
  struct Step {
    double to;
    bool keepalive;
  };
  for (const Step& step : {Step{1.95, false}, Step{2.0, true}, Step{3.95, false}, Step{4.0, true},
                           Step{4.5, false}, Step{6.0, true}}) {
    SCOPED_TRACE(step.to);
    const auto before = received();
    rig.advanceTo(step.to);
    if (step.keepalive) {
      EXPECT_TRUE(rig.pair.pumpUntil([&] { return received() > before; }, 5s));
      rig.letTicksRun();
    } else {
      rig.letTicksRun();
      EXPECT_EQ(received(), before);
    }
  }
  EXPECT_EQ(rig.pair.hostRecorder.closeCount, 0);
}

}  // namespace
}  // namespace kestrune::core
