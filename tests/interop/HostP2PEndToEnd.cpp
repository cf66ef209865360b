// A registered device outside the network, as far as the host can tell: it
// reaches the host model over the direct UDP channel (the signaling step is
// left out: the test hands the host end to the model as the responder would),
// logs in with a proof over the channel's own binding and receives a stream
// from the real capture engine on an Xvfb server and libx264, which ffprobe
// decodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

void appendAnnexB(std::string& out, core::ByteView unit) {
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

// Length-prefixed NAL units to Annex B; false when the framing is broken.
bool appendAccessUnit(std::string& out, const core::Bytes& data) {
  std::size_t offset = 0;
  while (offset + 4 <= data.size()) {
    const std::size_t length = core::readUInt32BigEndian(offset, data);
    if (length == 0 || length > data.size() - offset - 4) return false;
    appendAnnexB(out, core::ByteView(data).subspan(offset + 4, length));
    offset += 4 + length;
  }
  return offset == data.size();
}

struct HostP2PEndToEnd : ::testing::Test {
  static void SetUpTestSuite() {
    server = new test::XvfbServer(1280, 800);
    // A screen that keeps changing, so that frames keep coming.
    if (server->isRunning()) painter = new test::ScreenPainter(server->displayName());
  }
  static void TearDownTestSuite() {
    delete painter;
    painter = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    const bool ffprobe = !run("command -v ffprobe 2>/dev/null").empty();
    if (underCI()) {
      ASSERT_TRUE(server->isRunning()) << server->failure();
      ASSERT_TRUE(ffprobe) << "ffprobe is not installed";
    }
    if (!server->isRunning()) GTEST_SKIP() << "Xvfb could not be started here: " << server->failure();
    if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
  }
  void TearDown() override {
    if (client) {
      client->onClose = nullptr;
      client->close();
    }
    model.reset();
    queue.runFor(50ms);
    client.reset();
    runtime.shutdown();
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  static inline test::XvfbServer* server = nullptr;
  static inline test::ScreenPainter* painter = nullptr;
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::P2PUDPChannel> client;
};

TEST_F(HostP2PEndToEnd, DeviceLogsInOverTheUDPChannelAndReceivesADecodableStream) {
  const auto device = test::testDevice(0x5b, "Mina의 iPad");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, server->displayName()),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  // Not loopback-only: a host serving only this machine has no P2P responder.
  // Every peer of the test is still on loopback (the rig's reachability
  // components are fakes).
  auto parameters = rig.parameters(HostStore::live(secrets), true, false);
  parameters.port = test::freePort();
  parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
  parameters.systemFacts = std::make_shared<PosixSystemFacts>();
  parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
  const auto epoch = queue.now();
  parameters.mediaUptime = [this, epoch] {
    return std::chrono::duration<double>(queue.now() - epoch).count();
  };
  rig.permissions->screen = true;
  rig.permissions->control = true;
  model = HostModel::make(queue, std::move(parameters));
  ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).displays().empty(); }, 5000ms));
  const auto display = test::inside(*model).displays().front();

  // The two ends of one offer, with the session nonces the exchange would give.
  auto hostSocket = test::openLoopbackSocket();
  auto clientSocket = test::openLoopbackSocket();
  const core::Bytes hostNonce(16, 0x48), clientNonce(16, 0x43);
  core::P2PUDPChannel::Parameters hostEnd;
  hostEnd.role = core::SignalingRole::host;
  hostEnd.credentialID = device.id;
  hostEnd.secret = device.secret;
  hostEnd.peerEndpoints = {{"127.0.0.1", clientSocket.localPort()}};
  hostEnd.localPort = hostSocket.localPort();
  hostEnd.socket = std::move(hostSocket);
  hostEnd.connectionTimeout = 10.0;
  hostEnd.videoStaleTimeout = 0.15;
  hostEnd.loopbackOnly = true;
  hostEnd.localSessionNonce = hostNonce;
  hostEnd.peerSessionNonce = clientNonce;
  core::P2PUDPChannel::Parameters clientEnd;
  clientEnd.role = core::SignalingRole::client;
  clientEnd.credentialID = device.id;
  clientEnd.secret = device.secret;
  clientEnd.peerEndpoints = {{"127.0.0.1", hostEnd.localPort}};
  clientEnd.socket = std::move(clientSocket);
  clientEnd.loopbackOnly = true;
  clientEnd.localSessionNonce = clientNonce;
  clientEnd.peerSessionNonce = hostNonce;

  std::vector<core::Message> messages;
  std::vector<core::VideoPacket> packets;
  std::optional<std::string> closed;
  client = core::P2PUDPChannel::make(queue, runtime, std::move(clientEnd));
  client->onMessage = [&](const core::Message& message) { messages.push_back(message); };
  client->onVideo = [&](const core::VideoPacket& packet) { packets.push_back(packet); };
  client->onClose = [&](const std::string& reason) { closed = reason; };
  auto first = [&](core::MessageKind kind) -> std::optional<core::Message> {
    for (const auto& message : messages) {
      if (message.kind == kind) return message;
    }
    return std::nullopt;
  };

  ASSERT_TRUE(rig.responder->onIncomingChannel);
  rig.responder->onIncomingChannel(core::P2PUDPChannel::make(queue, runtime, std::move(hostEnd)), device.id);
  client->start();
  ASSERT_TRUE(runUntil([&] { return first(core::MessageKind::challenge).has_value() || closed; }, 10000ms));
  ASSERT_FALSE(closed) << *closed;

  // The proof covers the challenge and the binding of this channel's handshake.
  const auto challenge = *first(core::MessageKind::challenge);
  core::Message authenticate(core::MessageKind::authenticate);
  authenticate.credentialID = device.id;
  authenticate.capabilities = std::vector<std::string>{"session-v2", "adaptive-video-v1"};
  authenticate.name = device.name;
  authenticate.proof = core::Authentication::makeProof(
      device.secret, core::Authentication::digest(*challenge.challenge, *client->binding()), device.id);
  client->sendMessage(authenticate);
  ASSERT_TRUE(runUntil([&] { return first(core::MessageKind::ready).has_value() || closed; }, 5000ms));
  ASSERT_FALSE(closed) << *closed;
  EXPECT_TRUE(model->hasActiveSession());
  EXPECT_EQ(model->status(), "Mina의 iPad 연결됨");

  core::Message start(core::MessageKind::start);
  start.displayID = display.id;
  start.viewport = core::PixelSize{1280, 720};
  client->sendMessage(start);
  ASSERT_TRUE(runUntil([&] { return first(core::MessageKind::streamConfig).has_value(); }, 5000ms))
      << model->error().value_or("");
  const auto stream = *first(core::MessageKind::streamConfig)->stream;
  auto packetsOf = [&] {
    std::size_t count = 0;
    for (const auto& packet : packets) count += packet.generation == stream.generation;
    return count;
  };
  ASSERT_TRUE(runUntil([&] { return packetsOf() >= 20; }, 10000ms)) << packets.size();
  EXPECT_EQ(model->status(), "화면 공유 중");

  // Every frame that arrived is whole: the stream decodes frame for frame.
  std::string annexB;
  if (stream.vps) appendAnnexB(annexB, *stream.vps);
  appendAnnexB(annexB, stream.sps);
  appendAnnexB(annexB, stream.pps);
  std::size_t written = 0;
  for (const auto& packet : packets) {
    if (packet.generation != stream.generation) continue;
    if (written == 0) {
      EXPECT_TRUE(packet.keyframe);
    }
    ASSERT_TRUE(appendAccessUnit(annexB, packet.data));
    ++written;
  }
  const std::string path = ::testing::TempDir() + "host_p2p_" + std::to_string(getpid()) + ".h264";
  std::ofstream(path, std::ios::binary) << annexB;
  const std::string report =
      run("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
          "stream=width,height,nb_read_frames -of default=nw=1 " +
          path + " 2>&1");
  std::remove(path.c_str());
  EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  EXPECT_NE(report.find("width=" + std::to_string(stream.width) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("nb_read_frames=" + std::to_string(written) + "\n"), std::string::npos) << report;

  // `stop` ends the session and the host's end of the channel. (A device that
  // just goes quiet is noticed by the silence time-out instead.)
  client->sendMessage(core::Message(core::MessageKind::stop));
  ASSERT_TRUE(
      runUntil([&] { return !model->hasActiveSession() && test::inside(*model).peers().empty(); }, 5000ms));
}

TEST_F(HostP2PEndToEnd, AProofOverAnotherBindingIsRefused) {
  const auto device = test::testDevice(0x5c, "Jun's iPhone");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);
  auto parameters = rig.parameters(HostStore::live(secrets), true, false);
  parameters.port = test::freePort();
  parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
  parameters.systemFacts = std::make_shared<PosixSystemFacts>();
  model = HostModel::make(queue, std::move(parameters));
  ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));

  auto hostSocket = test::openLoopbackSocket();
  auto clientSocket = test::openLoopbackSocket();
  core::P2PUDPChannel::Parameters hostEnd;
  hostEnd.role = core::SignalingRole::host;
  hostEnd.credentialID = device.id;
  hostEnd.secret = device.secret;
  hostEnd.peerEndpoints = {{"127.0.0.1", clientSocket.localPort()}};
  const auto hostPort = hostSocket.localPort();
  hostEnd.socket = std::move(hostSocket);
  core::P2PUDPChannel::Parameters clientEnd;
  clientEnd.role = core::SignalingRole::client;
  clientEnd.credentialID = device.id;
  clientEnd.secret = device.secret;
  clientEnd.peerEndpoints = {{"127.0.0.1", hostPort}};
  clientEnd.socket = std::move(clientSocket);

  std::optional<core::Message> challenge;
  std::optional<std::string> closed;
  client = core::P2PUDPChannel::make(queue, runtime, std::move(clientEnd));
  client->onMessage = [&](const core::Message& message) {
    if (message.kind == core::MessageKind::challenge) challenge = message;
  };
  client->onClose = [&](const std::string& reason) { closed = reason; };
  rig.responder->onIncomingChannel(core::P2PUDPChannel::make(queue, runtime, std::move(hostEnd)), device.id);
  client->start();
  ASSERT_TRUE(runUntil([&] { return challenge.has_value(); }, 10000ms));
  EXPECT_EQ(test::inside(*model).peers().size(), 1u);
  core::Message authenticate(core::MessageKind::authenticate);
  authenticate.credentialID = device.id;
  authenticate.capabilities = std::vector<std::string>{"session-v2"};
  authenticate.name = device.name;
  // A proof made for some other connection's binding.
  authenticate.proof = core::Authentication::makeProof(
      device.secret, core::Authentication::digest(*challenge->challenge, core::Bytes(32, 0x42)), device.id);
  client->sendMessage(authenticate);
  // The host drops the peer and closes its end; the device learns of it from
  // the silence that follows.
  ASSERT_TRUE(runUntil([&] { return test::inside(*model).peers().empty(); }, 5000ms));
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace kestrune
