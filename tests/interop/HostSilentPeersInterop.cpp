// Connections that open and never send a byte, from many loopback addresses,
// each reopened as soon as the host drops it at its deadline and each address
// within its allowance of six a minute: the registered device still gets in
// every time. Before a handshake completes a connection holds no place a
// device that proves its key needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "host/serving/SecureNetworkListener.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/LoopbackHost.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct HostSilentPeersInterop : ::testing::Test, test::LoopbackHost {
  void SetUp() override { ASSERT_TRUE(launch()); }
  void TearDown() override {
    silent.clear();
    if (pairingListener) pairingListener->cancel();
    pairingListener.reset();
    shutDown();
  }

  std::vector<std::unique_ptr<test::SilentPeer>> silent;
  std::shared_ptr<SecureNetworkListener> pairingListener;

  // Opens `count` silent connections from each address and waits until the host took them all.
  void openSilent(const std::vector<std::string>& addresses, int count, std::uint16_t to) {
    silent.clear();
    for (const auto& address : addresses) {
      for (int i = 0; i < count; ++i) silent.push_back(std::make_unique<test::SilentPeer>(address, to));
    }
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().size() == silent.size(); }))
        << test::inside(*model).peers().size() << " of " << silent.size();
  }

  // Moves the host's clock on in half seconds, letting the network run between steps.
  void advance(double seconds) {
    for (double moved = 0; moved < seconds; moved += 0.5) {
      queue.advanceSeconds(0.5);
      pumpUntil([] { return false; }, 1ms);
    }
  }

  bool allEnded() {
    return pumpUntil(
        [&] {
          return std::all_of(silent.begin(), silent.end(), [](const auto& peer) { return peer->ended(); });
        },
        2000ms);
  }

  static std::vector<std::string> addresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
    return out;
  }
};

TEST_F(HostSilentPeersInterop, TheDeviceGetsInEveryRoundOfAMinuteOfSilentConnections) {
  // Sixteen addresses: more silent connections than the table of peers has places.
  const auto attackers = addresses(101, 16);
  int refused = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    openSilent(attackers, 1, port);
    auto& attempt = startLogin(port, device);
    ASSERT_TRUE(pumpUntil([&] { return attempt.loggedIn() || attempt.closed(); }));
    if (!attempt.loggedIn()) ++refused;
    ASSERT_TRUE(hangUp(attempt));
    // The silent ones are dropped at their deadline and come right back.
    advance(10);
    EXPECT_TRUE(allEnded());
  }
  EXPECT_EQ(refused, 0);
}

TEST_F(HostSilentPeersInterop, SilentConnectionsToThePairingListenerKeepNobodyOut) {
  // A pairing listener keyed by a one-time secret, handing its connections to
  // the model as the pairing invitation's listener does.
  core::TrustedDevice newcomer;
  newcomer.id = *core::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
  newcomer.name = "Jun's iPhone";
  newcomer.secret = core::Bytes(32, 0x77);
  auto parameters = std::make_shared<core::SecureTransportParameters>(
      core::SecureTransportParameters::KeyTable{{newcomer.id, newcomer.secret}}, std::chrono::seconds(10));
  const auto pairingPort = test::freeLoopbackPort();
  pairingListener = SecureNetworkListener::make(queue, runtime, parameters,
                                                {boost::asio::ip::address_v4::loopback(), pairingPort});
  std::weak_ptr<HostModel> weak = model;
  pairingListener->connectionHandler = [weak](IncomingConnection connection) {
    if (auto host = weak.lock()) test::inside(*host).acceptConnection(std::move(connection), true);
  };
  bool ready = false;
  pairingListener->stateHandler = [&](NetworkListener::State state) {
    ready = ready || state == NetworkListener::State::ready;
  };
  pairingListener->start();
  ASSERT_TRUE(pumpUntil([&] { return ready; }));

  // Four addresses, two connections each, held for the pairing deadline of two minutes.
  const auto attackers = addresses(121, 4);
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    openSilent(attackers, 2, pairingPort);
    // The new device reaches the challenge of its pairing; the registered one logs in.
    auto& pairing = startLogin(pairingPort, newcomer);
    pairing.recorder.afterEach = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return pairing.challenged() || pairing.closed(); }));
    if (!pairing.challenged()) ++refused;
    auto& attempt = startLogin(port, device);
    ASSERT_TRUE(pumpUntil([&] { return attempt.loggedIn() || attempt.closed(); }));
    if (!attempt.loggedIn()) ++refused;
    ASSERT_TRUE(hangUp(attempt));
    pairing.channel->close();
    ASSERT_TRUE(pumpUntil([&] { return pairing.closed(); }));
    advance(120);
    EXPECT_TRUE(allEnded());
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace kestrune
