// A device sees the screen: the host model serving on loopback with the real
// capture engine on an Xvfb server and libx264, reached by our own TLS client.
// The stream is asked for through the model's stream operations; the session
// is handed to the client's connection by the test-only activation, since no
// login takes place here.
#include <gtest/gtest.h>
#include "core/channel/Authentication.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/capture/SustainedRateEncoderFactory.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegEncoderThroughputMeter.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/FakeThroughputMeter.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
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

struct HostMediaEndToEnd : ::testing::Test {
  static void SetUpTestSuite() {
    server = new test::XvfbServer(1920, 1080);
    if (server->isRunning()) painter = new test::ScreenPainter(server->displayName());
  }
  static void TearDownTestSuite() {
    delete painter;
    painter = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server->isRunning()) GTEST_SKIP() << "Xvfb could not be started here: " << server->failure();
    if (run("command -v ffprobe 2>/dev/null").empty()) GTEST_SKIP() << "ffprobe is not installed";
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

  static inline test::XvfbServer* server = nullptr;
  static inline test::ScreenPainter* painter = nullptr;
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::SecureChannel> client;
};

TEST_F(HostMediaEndToEnd, DeviceReceivesADecodableStreamFollowsTheViewportAndStopEndsCapture) {
  const auto device = test::testDevice(0x5a, "iPad");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);

  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, server->displayName()),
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
  const auto baselineThreads = threadCount();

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
  ASSERT_TRUE(runUntil([&] { return packetsOf(first.generation) >= 30; }, 10000ms));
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

  // A new viewport: a new run with its own generation and configuration.
  core::Message viewport;
  viewport.kind = core::MessageKind::viewport;
  viewport.viewport = core::PixelSize{800, 600};
  client->sendMessage(viewport);
  auto laterConfiguration = [&]() -> std::optional<core::StreamDescription> {
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->configuration && it->configuration->generation != first.generation) return it->configuration;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(runUntil([&] { return laterConfiguration().has_value(); }, 5000ms));
  const auto second = *laterConfiguration();
  EXPECT_NE(second.width, first.width);
  EXPECT_EQ(second.width, test::inside(*model).lastMedia()->plan->encoding.width);
  ASSERT_TRUE(runUntil([&] { return packetsOf(second.generation) >= 3; }, 5000ms));
  for (const auto& r : received) {
    if (r.packet && r.packet->generation == second.generation) {
      EXPECT_TRUE(r.packet->keyframe);
      break;
    }
  }

  // `stop` is answered by closing the channel, which ends the session and the capture.
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  client->sendMessage(stop);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); },
                       1000ms));
  EXPECT_TRUE(runUntil([&] { return threadCount() <= baselineThreads; }, 1000ms))
      << threadCount() << " threads, " << baselineThreads << " before the stream";
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 1000ms);
  const auto packetsAtEnd = received.size();
  queue.runFor(200ms);
  EXPECT_EQ(received.size(), packetsAtEnd);
  EXPECT_TRUE(clientClosed);
}

// HEVC here is a software encoder: a device that asks for it gets it only
// where this machine's encoder keeps up with the planned rate, and H.264 at
// that full rate otherwise, announced as such. The measure is forced both
// ways so the test does not depend on the machine it runs on.
TEST_F(HostMediaEndToEnd, DeviceAskingForHEVCGetsItOnlyWhereTheEncoderKeepsUp) {
  const auto device = test::testDevice(0x5b, "iPad");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);
  for (const double measured : {5.0, 1000.0}) {
    SCOPED_TRACE(measured);
    auto meter = std::make_shared<test::FakeThroughputMeter>(measured);
    auto engine = CaptureEngine::make(
        queue, std::make_shared<X11ScreenCapturer>(queue, server->displayName()),
        std::make_shared<SustainedRateEncoderFactory>(std::make_shared<FFmpegVideoEncoderFactory>(2), meter));
    const auto port = test::freePort();
    auto parameters = rig.parameters(HostStore::live(secrets), true, true);
    parameters.port = port;
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
    rig.permissions->screen = true;
    rig.permissions->control = true;
    model = HostModel::make(queue, std::move(parameters));
    ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
    ASSERT_TRUE(runUntil([&] { return !test::inside(*model).displays().empty(); }, 5000ms));

    std::optional<core::StreamDescription> described;
    std::size_t packets = 0;
    bool clientReady = false;
    std::optional<core::Message> challenge;
    bool sessionReady = false;
    client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, device.id, device.secret, 5s);
    client->onReady = [&] { clientReady = true; };
    client->onMessage = [&](const core::Message& message) {
      if (message.kind == core::MessageKind::challenge) challenge = message;
      if (message.kind == core::MessageKind::ready) sessionReady = true;
      if (message.kind == core::MessageKind::streamConfig && message.stream && !described)
        described = message.stream;
    };
    client->onVideo = [&](const core::VideoPacket& packet) {
      packets += described && packet.generation == described->generation;
    };
    client->start();
    ASSERT_TRUE(runUntil([&] { return clientReady && challenge && challenge->challenge; }, 5000ms));
    core::Message authenticate;
    authenticate.kind = core::MessageKind::authenticate;
    authenticate.credentialID = device.id;
    authenticate.capabilities = std::vector<std::string>{"session-v2", "adaptive-video-v1", "hevc-v1"};
    authenticate.name = device.name;
    authenticate.proof = core::Authentication::makeProof(
        device.secret, core::Authentication::digest(*challenge->challenge, *client->binding()), device.id);
    client->sendMessage(authenticate);
    ASSERT_TRUE(runUntil([&] { return sessionReady; }, 5000ms));

    core::Message start;
    start.kind = core::MessageKind::start;
    start.displayID = test::inside(*model).displays().front().id;
    start.viewport = core::PixelSize{1280, 720};
    start.capabilities = authenticate.capabilities;
    client->sendMessage(start);
    ASSERT_TRUE(runUntil([&] { return described && packets >= 5; }, 10000ms)) << model->error().value_or("");

    const auto expected = measured >= 60 ? core::VideoCodec::hevc : core::VideoCodec::h264;
    EXPECT_EQ(described->codec.value_or(core::VideoCodec::h264), expected);
    EXPECT_EQ(model->activeVideoCodec(), expected);
    EXPECT_EQ(described->vps.has_value(), expected == core::VideoCodec::hevc);
    ASSERT_EQ(meter->measured.size(), 1u);
    EXPECT_EQ(described->targetFPS, meter->measured.front().fps) << "the fallback keeps the planned rate";

    client->onClose = nullptr;
    client->close();
    client.reset();
    ASSERT_TRUE(runUntil(
        [&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); }, 2000ms));
    model.reset();
    queue.runFor(50ms);
  }
}

// The real measure: a short encode on this machine gives a figure for each
// codec, and a size the encoder refuses gives none. It runs away from the
// main thread: the main queue keeps turning (a repeating tick every 5 ms)
// while it encodes, and each figure arrives on the main queue.
TEST(EncoderThroughputMeter, MeasuresRealEncodersOffTheMainThreadAndReportsNoneForRefusedSettings) {
  core::AsioMainQueue queue;
  FFmpegEncoderThroughputMeter meter(queue, 2, 4);
  for (const auto codec : {core::VideoCodec::h264, core::VideoCodec::hevc}) {
    SCOPED_TRACE(core::wireName(codec));
    VideoEncoderSettings settings;
    settings.codec = codec;
    settings.width = 640;
    settings.height = 360;
    settings.fps = 30;
    settings.bitrate = 2'000'000;
    std::optional<std::optional<double>> rate;
    bool onMainThread = false;
    int ticksWhileMeasuring = 0;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    meter.measure(settings, [&](std::optional<double> measured) {
      rate = measured;
      onMainThread = queue.isCurrent();
      took = std::chrono::steady_clock::now() - started;
    });
    auto tick = queue.scheduleRepeating(5ms, [&] {
      if (!rate) ++ticksWhileMeasuring;
    });
    ASSERT_TRUE(test::pumpUntil(
        queue, [&] { return rate.has_value(); }, 10000ms));
    tick.cancel();
    ASSERT_TRUE(*rate);
    EXPECT_GT(**rate, 0.0);
    EXPECT_TRUE(onMainThread);
    // Five frames of encoding leave the queue free for most of its ticks.
    const auto expectedTicks = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 5;
    EXPECT_GE(ticksWhileMeasuring, std::max<long>(1, expectedTicks / 4)) << "the measure held the main queue";
  }
  VideoEncoderSettings odd;
  odd.width = 7;
  odd.height = 3;
  std::optional<std::optional<double>> rate;
  meter.measure(odd, [&](std::optional<double> measured) { rate = measured; });
  ASSERT_TRUE(test::pumpUntil(
      queue, [&] { return rate.has_value(); }, 5000ms));
  EXPECT_FALSE(*rate);
}

}  // namespace
}  // namespace kestrune
