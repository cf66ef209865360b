// The host model serving on real sockets, reached by openssl s_client with a
// registered device's pre-shared key.
#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/PeerProcess.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each test calls launch() to build a host model over an in-memory secret store, with or without
// one registered device, and then drives the main queue by hand until the model reaches the state
// it needs. Clients reach the port over loopback as an openssl process, a bare TCP connect or a
// SecureChannel. The tests compare what the client saw with the model's phase, status, error and
// peers, which catch up with the network only as the queue is pumped. hex() gives openssl the
// device secret as text.
std::string hex(const core::Bytes& bytes) {
  std::ostringstream out;
  // setw holds for one output only, so it is set again for each byte: 0x0a must become "0a", since
  // a lone "a" would shift the digits after it and make another key.
  for (auto b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
  return out.str();
}

// Tries a blocking connect; the error_code overload turns a refusal into false instead of an
// exception. The socket closes on return, so a listener sees a connection that ends without a
// handshake.
bool portAcceptsConnections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  return !error;
}

struct HostModelListenerInterop : ::testing::Test {
  test::ManualMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  // Chosen before launch() runs, so that a test can occupy the port first.
  std::uint16_t port = test::freePort();
  core::TrustedDevice device;
  std::shared_ptr<HostModel> model;

  void launch(bool withDevice, bool loopbackOnly = true) {
    device = test::testDevice(3, "iPad");
    // The device has to be in the store before the model is made over it. Without withDevice,
    // device is filled in but never saved.
    if (withDevice) core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets), false, loopbackOnly);
    parameters.port = port;
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    model = HostModel::make(queue, std::move(parameters));
  }

  // The listener's retirement time-out falls due in real time too.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::pumpUntil(queue, condition, limit, true);
  }

  // The model goes first, while queue and runtime still work; runPending() then runs what its end
  // left queued, and the I/O threads stop last.
  void TearDown() override {
    model.reset();
    queue.runPending();
    runtime.shutdown();
  }
};

TEST_F(HostModelListenerInterop, RegisteredDeviceCompletesTheHandshake) {
  launch(true);
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }));
  EXPECT_EQ(model->status(), "연결 대기 중");
  test::PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
                            "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", hex(device.secret),
                            "-psk_identity", device.id.uuidString()});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(pumpUntil([&] {
    return client.output().find("ECDHE-PSK-CHACHA20-POLY1305") != std::string::npos;
  })) << client.output();
  EXPECT_NE(client.output().find("TLSv1.2"), std::string::npos);
  // openssl may finish its side before the host has run the queued work that adds the peer, so the
  // count is waited for.
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().size() == 1; }));
  EXPECT_EQ(test::inside(*model).peers().begin()->second.route, core::ConnectionRoute::local);
  // s_client ends the connection when its input ends, which is what makes the host drop the peer.
  client.closeInput();
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
}

TEST_F(HostModelListenerInterop, AWrongKeyIsRefused) {
  launch(true);
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }));
  // The identity is right and only the key is wrong. 64 times 'a' is valid hex for 32 bytes, so
  // openssl takes the argument and the failure comes from the handshake.
  test::PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
                            "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", std::string(64, 'a'),
                            "-psk_identity", device.id.uuidString()});
  ASSERT_TRUE(pumpUntil([&] { return client.waitExit(1) != -1; }));
  // The key check fails the handshake with an alert; no peer ever gets a binding.
  EXPECT_NE(client.output().find("alert"), std::string::npos) << client.output();
  queue.runPending();
  for (const auto& [id, peer] : test::inside(*model).peers()) EXPECT_FALSE(peer.channel->binding());
}

TEST_F(HostModelListenerInterop, NothingListensWithoutADevice) {
  launch(false);
  // No change of state is expected here, so the queue is run once instead of being pumped towards
  // a condition.
  queue.runPending();
  EXPECT_TRUE(model->isServing());
  EXPECT_EQ(model->status(), "기기 등록 대기 중");
  EXPECT_FALSE(portAcceptsConnections(port));
}

TEST_F(HostModelListenerInterop, StopFreesThePortWithinASecondAndARestartBindsAgain) {
  launch(true);
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }));
  ASSERT_TRUE(portAcceptsConnections(port));
  model->stop(true, HostAvailabilityState::offline, false);
  // Probes the port itself, so the model merely saying that it has stopped is not enough.
  EXPECT_TRUE(pumpUntil([&] { return !portAcceptsConnections(port); }, std::chrono::seconds(1)));
  model->startServing(true);
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }))
      << model->error().value_or("");
  EXPECT_TRUE(model->isServing());
  EXPECT_TRUE(portAcceptsConnections(port));

  // A stop and start back to back: the new listener waits for the old one and binds without a conflict.
  model->restartNetworkServices();
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }));
  EXPECT_FALSE(model->error());
}

TEST_F(HostModelListenerInterop, APortHeldByAnotherProgramFailsWithThePortNamed) {
  asio::io_context io;
  // This constructor opens, binds and listens, so the port is taken before launch() and stays
  // taken until the test ends.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  launch(true);
  ASSERT_TRUE(pumpUntil([&] { return !model->isServing(); }));
  EXPECT_EQ(model->error(), "연결 포트를 열 수 없습니다. 다른 앱이 포트 " + std::to_string(port) +
                                "를 사용하는지 확인하세요.");
}

// Avahi advertises the host on IPv4 and IPv6 alike: a device that resolved
// either address must get in. Only loopback traffic: ::1 and 127.0.0.1.
TEST_F(HostModelListenerInterop, ServingOnEveryInterfaceAcceptsIPv6AndIPv4Devices) {
  launch(true, /*loopbackOnly=*/false);
  ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }))
      << model->error().value_or("");
  struct Case {
    const char* host;
    const char* source;
  };
  // One listener serves both rounds. Each must end with no peers left, because the next expects
  // exactly one.
  for (const Case& c : {Case{"::1", "::1"}, Case{"127.0.0.1", "127.0.0.1"}}) {
    SCOPED_TRACE(c.host);
    // Declared ahead of client, and so destroyed after it, because its callbacks write to them by
    // reference.
    bool ready = false;
    std::optional<std::string> closed;
    std::optional<core::Message> challenge;
    auto client = core::SecureChannel::connect(queue, runtime, c.host, port, device.id, device.secret,
                                               std::chrono::seconds(5));
    client->onReady = [&] { ready = true; };
    client->onClose = [&](const std::string& reason) { closed = reason; };
    client->onMessage = [&](const core::Message& message) {
      if (message.kind == core::MessageKind::challenge) challenge = message;
    };
    client->start();
    // A close ends the wait early, so that the next check can print its reason instead of a bare
    // time-out.
    ASSERT_TRUE(pumpUntil([&] { return (ready && challenge) || closed; })) << "no answer";
    ASSERT_FALSE(closed) << *closed;
    ASSERT_EQ(test::inside(*model).peers().size(), 1u);
    const auto& peer = test::inside(*model).peers().begin()->second;
    // An IPv4 device arrives on the IPv6 socket as a mapped address and is
    // known by its plain IPv4 form.
    EXPECT_EQ(peer.source, c.source);
    EXPECT_EQ(peer.route, core::ConnectionRoute::local);
    client->close();
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  }
}

}  // namespace
}  // namespace kestrune
