// A device sees a GNOME Wayland desktop: the host model serving on loopback
// with the capture engine on a headless mutter (PipeWire screen casts) and
// libx264, reached by our own TLS client that logs in as a registered device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/HeadlessMutter.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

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

struct MutterHostEndToEnd : ::testing::Test {
  static void SetUpTestSuite() { compositor = new test::HeadlessMutter(1280, 720); }
  static void TearDownTestSuite() {
    delete compositor;
    compositor = nullptr;
  }
  void SetUp() override {
    if (!compositor->isRunning()) {
      if (std::getenv("CI")) FAIL() << "headless mutter: " << compositor->failure();
      GTEST_SKIP() << "headless mutter: " << compositor->failure();
    }
    if (run("command -v ffprobe 2>/dev/null").empty()) FAIL() << "ffprobe is not installed";
    // Something that keeps changing, so that the compositor keeps sending pictures.
    compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.02; done"});
  }
  void TearDown() override {
    if (client) {
      client->onClose = nullptr;
      client->close();
    }
    model.reset();
    queue.runFor(50ms);
    runtime.shutdown();
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  static inline test::HeadlessMutter* compositor = nullptr;
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::SecureChannel> client;
};

TEST_F(MutterHostEndToEnd, DeviceLogsInAndReceivesADecodableStreamOfTheWaylandDesktop) {
  const auto device = test::testDevice(0x5a, "iPad");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);

  auto engine = CaptureEngine::make(queue,
                                    std::make_shared<MutterScreenCapturer>(
                                        queue, std::make_shared<MutterDesktop>(compositor->busAddress())),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  const auto port = test::freePort();
  auto parameters = rig.parameters(HostStore::live(secrets), true, true);
  parameters.port = port;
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

  struct Received {
    std::optional<core::StreamDescription> configuration;
    std::optional<core::VideoPacket> packet;
  };
  std::vector<Received> received;
  bool clientReady = false;
  bool clientClosed = false;
  client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, device.id, device.secret, 5s);
  client->onReady = [&] { clientReady = true; };
  client->onClose = [&](const std::string&) { clientClosed = true; };
  std::optional<core::Message> challenge;
  bool sessionReady = false;
  client->onMessage = [&](const core::Message& message) {
    if (message.kind == core::MessageKind::challenge) challenge = message;
    if (message.kind == core::MessageKind::ready) sessionReady = true;
    if (message.kind == core::MessageKind::streamConfig && message.stream) {
      received.push_back({message.stream, std::nullopt});
    }
  };
  client->onVideo = [&](const core::VideoPacket& packet) { received.push_back({std::nullopt, packet}); };
  client->start();
  ASSERT_TRUE(runUntil([&] { return clientReady && challenge && challenge->challenge; }, 5000ms))
      << clientReady << " " << clientClosed;

  // Log in as the registered device: a proof over the challenge and this connection's binding.
  core::Message authenticate;
  authenticate.kind = core::MessageKind::authenticate;
  authenticate.credentialID = device.id;
  authenticate.capabilities = std::vector<std::string>{"session-v2", "adaptive-video-v1"};
  authenticate.name = device.name;
  authenticate.proof = core::Authentication::makeProof(
      device.secret, core::Authentication::digest(*challenge->challenge, *client->binding()), device.id);
  client->sendMessage(authenticate);
  ASSERT_TRUE(runUntil([&] { return sessionReady; }, 5000ms)) << clientClosed;

  core::Message start;
  start.kind = core::MessageKind::start;
  start.displayID = display.id;
  start.viewport = core::PixelSize{1280, 720};
  client->sendMessage(start);

  auto packetsOf = [&](std::uint32_t generation) {
    std::size_t count = 0;
    for (const auto& r : received) count += r.packet && r.packet->generation == generation;
    return count;
  };
  ASSERT_TRUE(runUntil([&] { return !received.empty() && received.front().configuration; }, 5000ms))
      << model->error().value_or("");
  const auto first = *received.front().configuration;
  ASSERT_TRUE(runUntil([&] { return packetsOf(first.generation) >= 20; }, 15000ms));
  EXPECT_EQ(model->status(), "화면 공유 중");

  // The announced size is the adaptive plan for this display and viewport.
  ASSERT_TRUE(test::inside(*model).lastMedia() && test::inside(*model).lastMedia()->plan);
  EXPECT_EQ(first.width, test::inside(*model).lastMedia()->plan->encoding.width);
  EXPECT_EQ(first.height, test::inside(*model).lastMedia()->plan->encoding.height);
  EXPECT_LE(first.width, 1280);

  std::string annexB;
  if (first.vps) appendAnnexB(annexB, *first.vps);
  appendAnnexB(annexB, first.sps);
  appendAnnexB(annexB, first.pps);
  std::size_t written = 0;
  bool firstPacket = true;
  for (const auto& r : received) {
    if (!r.packet || r.packet->generation != first.generation) continue;
    if (firstPacket) {
      EXPECT_TRUE(r.packet->keyframe);
    }
    firstPacket = false;
    ASSERT_TRUE(appendAccessUnit(annexB, r.packet->data));
    ++written;
  }
  const std::string path = ::testing::TempDir() + "host_media_" + std::to_string(getpid()) + ".h264";
  std::ofstream(path, std::ios::binary) << annexB;
  const std::string report =
      run("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
          "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " +
          path + " 2>&1");
  std::remove(path.c_str());
  EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  EXPECT_NE(report.find("width=" + std::to_string(first.width) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("height=" + std::to_string(first.height) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("nb_read_frames=" + std::to_string(written) + "\n"), std::string::npos) << report;

  // `stop` is answered by closing the channel, which ends the session and the capture.
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  client->sendMessage(stop);
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); },
                       3000ms));
  EXPECT_TRUE(runUntil([&] { return clientClosed; }, 2000ms));
}

}  // namespace
}  // namespace kestrune
