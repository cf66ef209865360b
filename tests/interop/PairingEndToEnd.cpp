// A new device registers end to end on loopback: the host model with its real
// TLS listeners, the real Secret Service (gnome-keyring on a private session
// bus) as its vault and the real capture engine on Xvfb; the device is
// ConnectCore's own client channel. The device reads the pairing link, logs in
// on the one-time listener, is approved by the owner, confirms, and then logs
// in on the trusted listener with its new credential and receives a stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "core/trust/PairingInvite.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/secret/SecretServiceStore.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/KeyringSession.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = core::MessageKind;

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// One end of the device: its channel and everything it received.
struct DeviceEnd {
  std::shared_ptr<core::SecureChannel> channel;
  test::ChannelRecorder recorder;

  std::optional<core::Message> first(Kind kind) const {
    for (const auto& message : recorder.messages) {
      if (message.kind == kind) return message;
    }
    return std::nullopt;
  }
  bool closed() const { return recorder.closeCount > 0; }
  core::Message authenticate(const core::Uuid& credentialID, const core::Bytes& secret) const {
    core::Message message(Kind::authenticate);
    message.credentialID = credentialID;
    message.proof = core::Authentication::makeProof(
        secret, core::Authentication::digest(*first(Kind::challenge)->challenge, *channel->binding()),
        credentialID);
    message.name = "Mina의 iPad";
    message.deviceModelIdentifier = "iPad14,5";
    message.capabilities = std::vector<std::string>{"session-v2", "adaptive-video-v1"};
    return message;
  }
};

struct PairingEndToEnd : ::testing::Test {
  template <class Condition>
  bool runUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) queue->runFor(10ms);
    return condition();
  }

  std::unique_ptr<DeviceEnd> connect(const std::string& host, std::uint16_t port,
                                     const core::Uuid& credentialID, const core::Bytes& secret) {
    auto device = std::make_unique<DeviceEnd>();
    device->channel = core::SecureChannel::connect(*queue, *runtime, host, port, credentialID, secret, 5s);
    device->recorder.attach(device->channel);
    device->channel->start();
    return device;
  }

  void TearDown() override {
    for (auto* device : {&pairingDevice, &trustedDevice}) {
      if (*device && (*device)->channel) (*device)->channel->close();
    }
    // The capture run's thread must end before the X server goes.
    if (model) {
      model->endSession();
      runUntil([&] { return !test::inside(*model).hasMediaTask(); }, 3000ms);
    }
    model.reset();
    if (queue) queue->runFor(50ms);
    pairingDevice.reset();
    trustedDevice.reset();
    if (runtime) runtime->shutdown();
    // The X server goes last: its clients end the process when it disappears under them.
    painter.reset();
    server.reset();
  }

  std::unique_ptr<test::XvfbServer> server;
  std::unique_ptr<test::ScreenPainter> painter;
  std::unique_ptr<core::AsioMainQueue> queue;
  std::unique_ptr<core::IoRuntime> runtime;
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::unique_ptr<DeviceEnd> pairingDevice;
  std::unique_ptr<DeviceEnd> trustedDevice;
};

TEST_F(PairingEndToEnd, ANewDeviceRegistersByLinkAndThenStreamsWithItsOwnCredential) {
  if (!test::KeyringSession::inside()) return test::KeyringSession::runCurrentTest();

  test::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private session bus";
  server = std::make_unique<test::XvfbServer>(1920, 1080);
  if (!server->isRunning()) {
    if (test::underCI()) FAIL() << "Xvfb could not be started: " << server->failure();
    GTEST_SKIP() << "Xvfb could not be started here: " << server->failure();
  }
  // A moving block keeps frames coming.
  painter = std::make_unique<test::ScreenPainter>(server->displayName());
  queue = std::make_unique<core::AsioMainQueue>();
  runtime = std::make_unique<core::IoRuntime>(2);

  // A first launch: an empty keychain, nothing registered, serving with no port.
  auto secrets = std::make_shared<SecretServiceStore>();
  auto engine =
      CaptureEngine::make(*queue, std::make_shared<X11ScreenCapturer>(*queue, server->displayName()),
                          std::make_shared<FFmpegVideoEncoderFactory>(2));
  const auto port = freePort();
  rig.addresses = {"127.0.0.1"};
  rig.permissions->screen = true;
  rig.permissions->control = true;
  auto parameters = rig.parameters(HostStore::live(secrets), true, true);
  parameters.port = port;
  parameters.makeListener = HostModelFactory::listenerMaker(*queue, *runtime);
  parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
  model = HostModel::make(*queue, std::move(parameters));
  ASSERT_TRUE(test::inside(*model).storageReady()) << model->error().value_or("");
  ASSERT_TRUE(model->isServing());
  EXPECT_EQ(model->status(), "기기 등록 대기 중");

  // The owner asks for a QR code; the device reads the link it shows.
  model->beginPairing();
  ASSERT_TRUE(runUntil([&] { return model->inviteText().has_value(); }, 5000ms))
      << model->error().value_or("");
  const auto invite = core::PairingInvite::parseLink(*model->inviteText(), core::Date::now());
  ASSERT_TRUE(invite) << invite.error().message();
  EXPECT_EQ(invite->host, "127.0.0.1");
  EXPECT_NE(invite->port, port);
  EXPECT_EQ(invite->hostID, test::inside(*model).hostID());

  // The one-time listener knows the invitation's credential and nothing else.
  pairingDevice = connect(invite->host, invite->port, invite->credentialID, invite->secret);
  ASSERT_TRUE(
      runUntil([&] { return pairingDevice->first(Kind::challenge) || pairingDevice->closed(); }, 5000ms));
  ASSERT_FALSE(pairingDevice->closed());
  pairingDevice->channel->sendMessage(pairingDevice->authenticate(invite->credentialID, invite->secret));
  ASSERT_TRUE(runUntil([&] { return model->pendingName().has_value(); }, 5000ms));
  EXPECT_EQ(model->pendingName(), std::optional<std::string>("Mina의 iPad"));

  // The owner approves; the device gets its permanent credential and confirms.
  model->approvePendingDevice();
  ASSERT_TRUE(
      runUntil([&] { return pairingDevice->first(Kind::approved) || pairingDevice->closed(); }, 5000ms));
  const auto approved = pairingDevice->first(Kind::approved);
  ASSERT_TRUE(approved && approved->credentialID && approved->secret && approved->port);
  EXPECT_NE(*approved->credentialID, invite->credentialID);
  EXPECT_NE(*approved->secret, invite->secret);
  EXPECT_EQ(*approved->port, port);
  EXPECT_TRUE(model->devices().empty());
  pairingDevice->channel->sendMessage(core::Message(Kind::ready));
  ASSERT_TRUE(runUntil([&] { return model->devices().size() == 1 && pairingDevice->closed(); }, 5000ms));
  EXPECT_FALSE(model->invite());
  EXPECT_FALSE(model->error());

  // The keychain itself holds the new device, read through a fresh connection.
  const auto stored = core::LocalVault(*std::make_shared<SecretServiceStore>())
                          .load<std::vector<core::TrustedDevice>>(HostStore::devicesAccount);
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ(stored->front().id, *approved->credentialID);
  EXPECT_EQ(stored->front().secret, *approved->secret);
  EXPECT_EQ(stored->front().name, "Mina의 iPad");

  // The trusted listener opened with the new key; the device logs in there and streams.
  ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
  trustedDevice = connect("127.0.0.1", *approved->port, *approved->credentialID, *approved->secret);
  ASSERT_TRUE(
      runUntil([&] { return trustedDevice->first(Kind::challenge) || trustedDevice->closed(); }, 5000ms));
  ASSERT_FALSE(trustedDevice->closed());
  trustedDevice->channel->sendMessage(
      trustedDevice->authenticate(*approved->credentialID, *approved->secret));
  ASSERT_TRUE(runUntil([&] { return trustedDevice->first(Kind::ready) || trustedDevice->closed(); }, 5000ms));
  const auto ready = trustedDevice->first(Kind::ready);
  ASSERT_TRUE(ready && ready->displays && !ready->displays->empty());
  EXPECT_EQ(model->activeDeviceID(), approved->credentialID);

  core::Message start(Kind::start);
  start.displayID = ready->displays->front().id;
  start.viewport = core::PixelSize{1280, 720};
  trustedDevice->channel->sendMessage(start);
  ASSERT_TRUE(runUntil([&] { return trustedDevice->first(Kind::streamConfig).has_value(); }, 8000ms))
      << model->error().value_or("");
  ASSERT_TRUE(runUntil([&] { return trustedDevice->recorder.videos.size() >= 3; }, 8000ms))
      << trustedDevice->recorder.videos.size() << " video packets";
  EXPECT_TRUE(trustedDevice->recorder.videos.front().keyframe);
  EXPECT_EQ(trustedDevice->recorder.videos.front().generation,
            trustedDevice->first(Kind::streamConfig)->stream->generation);
  EXPECT_EQ(model->status(), "화면 공유 중");

  // The device leaving ends the session and its capture run.
  trustedDevice->channel->close();
  ASSERT_TRUE(
      runUntil([&] { return !model->hasActiveSession() && !test::inside(*model).hasMediaTask(); }, 3000ms));
}

}  // namespace
}  // namespace kestrune
