// The host as production builds its P2P side, against peers nobody here wrote:
// a registered device outside the network sends its sealed offer through a
// WebSocket relay (python3 websockets, TLS with a test CA), the host's
// responder answers from a fresh socket whose public endpoint two coturn STUN
// servers report, and the device logs in to the host model over the encrypted
// UDP channel built on that very socket. Everything runs on loopback, so the
// responder is allowed loopback STUN answers and binds its sockets there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/linux/HostModelFactory.hpp"
#include "core/base/Crypto.hpp"
#include "core/channel/Authentication.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "core/signaling/SignalingClient.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/CoturnSTUNServer.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/TestWebSocketRelay.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts a relay and two STUN servers, builds the host model with the production listener and
// signaling responder pointed at them, and plays the device's part by hand. An offer goes out
// through the relay, the host's answer comes back, and a UDP channel to the answered endpoints
// carries challenge, proof and ready; the second test shows that a stopped host leaves an offer
// unanswered. startModel() has to run before an exchange, since it makes the model and waits until
// the host is in the relay's room. Signaling results may arrive on an I/O thread and are guarded
// by a mutex.
struct HostP2PResponderInterop : ::testing::Test {
  void SetUp() override {
    const bool peers =
        !test::TestWebSocketRelay::missingPrerequisite() && test::CoturnSTUNServer::available();
    if (!peers) {
      // Under CI a missing tool is a failure, because a skip would let the run pass with nothing
      // tested. Both branches leave SetUp() here, before any server is started.
      if (test::underCI()) FAIL() << "openssl, python3-websockets or coturn is not installed";
      GTEST_SKIP() << "openssl, python3-websockets or coturn is not installed";
    }
    // The process id keeps test processes that run at the same time in separate directories. Both
    // STUN servers work in this one.
    dir = fs::temp_directory_path() / ("host-p2p-responder-" + std::to_string(getpid()));
    relay = std::make_unique<test::TestWebSocketRelay>("host-p2p-relay",
                                                       test::TestWebSocketRelay::signalingScript);
    ASSERT_TRUE(relay->prepared()) << relay->failure();
    ASSERT_TRUE(relay->start()) << relay->failure();
    firstSTUN = std::make_unique<test::CoturnSTUNServer>(dir);
    secondSTUN = std::make_unique<test::CoturnSTUNServer>(dir);
    ASSERT_TRUE(firstSTUN->waitUntilAnswering());
    ASSERT_TRUE(secondSTUN->waitUntilAnswering());
  }

  // gtest also calls this after a skip or a failed SetUp(), when the pointers may be null and dir
  // empty; hence the checks. Resetting a null pointer does nothing.
  void TearDown() override {
    if (client) {
      // The handler writes to a local variable of the test body, which is gone by now, so it is
      // removed before close() can trigger it.
      client->onClose = nullptr;
      client->close();
    }
    if (deviceSignaling) deviceSignaling->close();
    model.reset();
    // Gives the queue 50 ms to run what the closing left behind while the I/O threads still work.
    // The relay and the STUN servers go only after the runtime has stopped.
    queue.runFor(50ms);
    client.reset();
    deviceSignaling.reset();
    runtime.shutdown();
    relay.reset();
    firstSTUN.reset();
    secondSTUN.reset();
    // An empty path means that SetUp() ended before it chose a directory.
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  // The production model's P2P side on the test's relay and STUN servers.
  void startModel(const core::TrustedDevice& device) {
    // Saved before the model is made, because the model finds its registered devices in this same
    // store.
    core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);
    auto responder = HostModelFactory::signalingResponder(
        queue, runtime, workers, core::WebSocketConnection::makeClientTlsContext(relay->caFile()));
    // With two servers the responder can compare the mappings they report. The same public port
    // from both means endpoint-independent mapping, which one server alone could not show.
    responder->stunServers = {{"127.0.0.1", firstSTUN->port()}, {"127.0.0.1", secondSTUN->port()}};
    responder->allowLoopbackInsecure = true;
    responder->loopbackOnly = true;
    rig.signalingURL = relay->baseURL();
    auto parameters = rig.parameters(HostStore::live(secrets), true, false);
    parameters.port = test::freePort();
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    parameters.signalingResponder = responder;
    model = HostModel::make(queue, std::move(parameters));
    // The waits follow the start-up: first the TCP listener, then the responder's own state, and
    // last the relay's record of an open connection, which does not depend on what the model says
    // of itself.
    ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
    ASSERT_TRUE(
        runUntil([&] { return model->p2pSignalingState() == P2PSignalingState::listening(1); }, 5000ms));
    // The host's connection must be in the room before the device's offer goes out.
    ASSERT_TRUE(runUntil([&] { return relay->count("open ") >= 1; }, 10000ms));
  }

  // The device's half of the meeting: its sealed offer out, the host's answer back.
  std::optional<core::SignalingPayload> exchangeOffer(const core::TrustedDevice& device,
                                                      const core::SignalingPayload& offer) {
    auto made = core::SignalingClient::make(runtime.context(),
                                            core::WebSocketConnection::makeClientTlsContext(relay->caFile()),
                                            {relay->baseURL(), device.secret, test::inside(*model).hostID(),
                                             device.id, core::SignalingRole::client, 10, false});
    if (!made) return std::nullopt;
    deviceSignaling = *made;
    // The callback holds copies of both pointers, so a result that comes after this method has
    // given up still has somewhere to go.
    auto outcome = std::make_shared<std::optional<core::SignalingClient::Result>>();
    auto lock = std::make_shared<std::mutex>();
    deviceSignaling->exchange(offer, 10.0, [outcome, lock](core::SignalingClient::Result result) {
      std::lock_guard guard(*lock);
      *outcome = std::move(result);
    });
    const auto done = [&] {
      std::lock_guard guard(*lock);
      return outcome->has_value();
    };
    // 15 seconds is longer than the 10 given to exchange(), so that its own time-out can arrive as
    // an error with a message instead of being cut off here.
    if (!runUntil(done, 15000ms)) return std::nullopt;
    std::lock_guard guard(*lock);
    // One star gives the optional, two the result, which is true on success, and three the
    // payload. EXPECT with a separate return is used because ASSERT works only in functions that
    // return void.
    EXPECT_TRUE(**outcome) << (*outcome)->error().message();
    if (!**outcome) return std::nullopt;
    return ***outcome;
  }

  fs::path dir;
  std::unique_ptr<test::TestWebSocketRelay> relay;
  std::unique_ptr<test::CoturnSTUNServer> firstSTUN, secondSTUN;
  // queue, runtime and workers stand before the model, the signaling client and the channel, so
  // they are destroyed after the objects built on them.
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  core::WorkerPool workers{"p2p-test", 2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::SignalingClient> deviceSignaling;
  std::shared_ptr<core::P2PUDPChannel> client;
};

TEST_F(HostP2PResponderInterop, ADeviceMeetsTheHostThroughTheRelayAndLogsInOverUDP) {
  const auto device = test::testDevice(0x6a, "Mina의 iPad");
  startModel(device);

  auto deviceSocket = test::openLoopbackSocket();
  // Read now because the socket is later moved into the channel. The offer has to name the very
  // port that the channel will use.
  const auto devicePort = deviceSocket.localPort();
  core::SignalingPayload offer;
  offer.role = core::SignalingRole::client;
  offer.candidates = {{core::SignalingCandidate::Kind::lan, "127.0.0.1", devicePort}};
  offer.sessionNonce = *core::Crypto::randomBytes(core::SignalingPayload::sessionNonceBytes);
  offer.timestamp = core::SignalingClient::systemWallClock();
  const auto answer = exchangeOffer(device, offer);
  ASSERT_TRUE(answer);

  // The answer names the offer socket as both STUN servers saw it (one
  // mapping for two servers), once, and a fresh nonce.
  EXPECT_EQ(answer->role, core::SignalingRole::host);
  EXPECT_EQ(answer->natBehavior, core::NATMappingBehavior::endpointIndependent);
  ASSERT_FALSE(answer->candidates.empty());
  EXPECT_EQ(answer->candidates.front().kind, core::SignalingCandidate::Kind::stun);
  EXPECT_EQ(answer->candidates.front().host, "127.0.0.1");
  const auto hostPort = answer->candidates.front().port;
  for (std::size_t i = 1; i < answer->candidates.size(); ++i) {
    EXPECT_FALSE(answer->candidates[i].host == "127.0.0.1" && answer->candidates[i].port == hostPort);
  }
  EXPECT_EQ(answer->sessionNonce.size(), core::SignalingPayload::sessionNonceBytes);
  EXPECT_NE(answer->sessionNonce, offer.sessionNonce);
  // What the host learnt of its network shows in the model.
  ASSERT_TRUE(
      runUntil([&] { return model->natBehavior() == NATMappingBehavior::endpointIndependent; }, 5000ms));
  const auto label = HostStatusTexts::natBehaviorLabel(HostStatusTexts::Facts::of(*model));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->label, "P2P 적합 NAT");

  // The device's end of the channel, towards what the answer named.
  core::P2PUDPChannel::Parameters clientEnd;
  clientEnd.role = core::SignalingRole::client;
  clientEnd.credentialID = device.id;
  clientEnd.secret = device.secret;
  // All candidates are taken over in the answer's order, so the STUN endpoint checked above stays
  // first.
  for (const auto& candidate : answer->candidates)
    clientEnd.peerEndpoints.push_back({candidate.host, candidate.port});
  clientEnd.socket = std::move(deviceSocket);
  clientEnd.loopbackOnly = true;
  // Seen from the device, the offer's nonce is the local one and the answer's is the peer's.
  // Swapping them would describe the host's end.
  clientEnd.localSessionNonce = offer.sessionNonce;
  clientEnd.peerSessionNonce = answer->sessionNonce;
  std::optional<core::Message> challenge, ready;
  std::optional<std::string> closed;
  client = core::P2PUDPChannel::make(queue, runtime, std::move(clientEnd));
  client->onMessage = [&](const core::Message& message) {
    if (message.kind == core::MessageKind::challenge) challenge = message;
    if (message.kind == core::MessageKind::ready) ready = message;
  };
  client->onClose = [&](const std::string& reason) { closed = reason; };
  client->start();
  // A close ends the wait too, so a failed handshake is reported with its reason by the next
  // check.
  ASSERT_TRUE(runUntil([&] { return challenge.has_value() || closed; }, 10000ms));
  ASSERT_FALSE(closed) << *closed;

  core::Message authenticate(core::MessageKind::authenticate);
  authenticate.credentialID = device.id;
  authenticate.capabilities = std::vector<std::string>{"session-v2"};
  authenticate.name = device.name;
  // The proof covers the host's challenge together with this channel's binding, so it is of no use
  // on another connection. binding() can be dereferenced because the challenge came over the
  // encrypted channel, which means that the handshake is complete.
  authenticate.proof = core::Authentication::makeProof(
      device.secret, core::Authentication::digest(*challenge->challenge, *client->binding()), device.id);
  client->sendMessage(authenticate);
  // ready is the host's reply to a proof it accepts, so the session and status are read only after
  // it.
  ASSERT_TRUE(runUntil([&] { return ready.has_value() || closed; }, 5000ms));
  ASSERT_FALSE(closed) << *closed;
  EXPECT_TRUE(model->hasActiveSession());
  EXPECT_EQ(model->status(), "Mina의 iPad 연결됨");
  // The ready carries the relay the device used, so that it can come back.
  EXPECT_EQ(ready->signalingURL, relay->baseURL());

  // The responder went back to listening: the room has the host again.
  EXPECT_TRUE(runUntil([&] { return relay->count("open ") >= 3; }, 10000ms));
}

TEST_F(HostP2PResponderInterop, AStoppedHostHandsNoChannelOverAndLeavesTheRoom) {
  const auto device = test::testDevice(0x6b, "Jun's iPhone");
  startModel(device);
  // startModel() has already seen the host in the room, so this tests leaving it and not merely
  // never having joined.
  model->stop(true, HostAvailabilityState::offline, false);
  // Checked without pumping the queue: the state has to be disabled by the time stop() returns.
  EXPECT_EQ(model->p2pSignalingState(), P2PSignalingState::disabled());

  core::SignalingPayload offer;
  offer.role = core::SignalingRole::client;
  // No channel is ever built from this offer, so a fixed port with no socket behind it will do.
  offer.candidates = {{core::SignalingCandidate::Kind::lan, "127.0.0.1", 40000}};
  offer.sessionNonce = core::Bytes(16, 0x31);
  offer.timestamp = core::SignalingClient::systemWallClock();
  auto made = core::SignalingClient::make(runtime.context(),
                                          core::WebSocketConnection::makeClientTlsContext(relay->caFile()),
                                          {relay->baseURL(), device.secret, test::inside(*model).hostID(),
                                           device.id, core::SignalingRole::client, 1, false});
  ASSERT_TRUE(made);
  // Kept in the fixture so that TearDown() closes it even if an assertion ends the test early.
  deviceSignaling = *made;
  std::mutex lock;
  std::optional<core::SignalingClient::Result> outcome;
  // Running out of time is the expected result here. The limit is one second to keep the test
  // short, and the wait below allows five for the result to arrive.
  deviceSignaling->exchange(offer, 1.0, [&](core::SignalingClient::Result result) {
    std::lock_guard guard(lock);
    outcome = std::move(result);
  });
  ASSERT_TRUE(runUntil(
      [&] {
        std::lock_guard guard(lock);
        return outcome.has_value();
      },
      5000ms));
  // Held while outcome is read, since the callback writes to it under the same mutex.
  std::lock_guard guard(lock);
  ASSERT_FALSE(*outcome);
  // The kind matters: another error would mean that the signaling itself broke down, not that
  // nobody answered.
  EXPECT_EQ(outcome->error().kind(), core::SignalingError::Kind::timeout);
  EXPECT_TRUE(test::inside(*model).peers().empty());
}

}  // namespace
}  // namespace kestrune
