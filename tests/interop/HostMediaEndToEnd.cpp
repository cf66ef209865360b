// A device sees the screen: the host model serving on loopback with the real
// capture engine on an Xvfb server and libx264, reached by our own TLS client.
// The client logs in as a registered device and asks for the stream with the
// session's own messages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>

#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/video/VideoEncodingPlan.hpp"
#include "host/capture/SustainedRateEncoderFactory.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegEncoderThroughputMeter.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/FakeThroughputMeter.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/PaintedXvfbTest.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"
#include "tests/support/interop/StreamingRun.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

struct HostMediaEndToEnd : test::PaintedXvfbTest<1920, 1080>, test::StreamingRun {
  std::optional<std::string> missingPeer() const override {
    if (!test::FFprobe::installed()) return "ffprobe";
    return std::nullopt;
  }
  void TearDown() override { endRun(); }

  std::shared_ptr<X11ScreenCapturer> screen() {
    return std::make_shared<X11ScreenCapturer>(queue, server->displayName());
  }
  // A device's TLS channel to the host, logging in as the device does.
  ::testing::AssertionResult connect(test::StreamingDevice& device) {
    client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, device.device().id,
                                          device.device().secret, 5s);
    return logIn(device);
  }
};

TEST_F(HostMediaEndToEnd, DeviceReceivesADecodableStreamFollowsTheViewportAndStopEndsCapture) {
  test::StreamingDevice device(test::testDevice(0x5a, "iPad"), {"session-v2", "adaptive-video-v1"});
  host.registerDevice(device.device());
  ASSERT_TRUE(host.launch(host.engine(screen())));
  auto& model = host.model;
  const auto display = *host.firstDisplay();

  ASSERT_TRUE(connect(device));
  const auto baselineThreads = threadCount();

  const auto started = startStream(device, display.id, 30, 10000ms);
  ASSERT_TRUE(started);
  const auto first = *started;
  EXPECT_EQ(model->status(), "화면 공유 중");
  expectPlannedSize(first);

  EXPECT_TRUE(test::FFprobe::decodesFrameForFrame(first, device.packets(first.generation)));

  // A new viewport: a new run with its own generation and configuration.
  core::Message viewport;
  viewport.kind = core::MessageKind::viewport;
  viewport.viewport = core::PixelSize{800, 600};
  device.send(viewport);
  auto laterConfiguration = [&]() -> std::optional<core::StreamDescription> {
    const auto descriptions = device.descriptions();
    for (auto it = descriptions.rbegin(); it != descriptions.rend(); ++it) {
      if (it->generation != first.generation) return *it;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(runUntil([&] { return laterConfiguration().has_value(); }, 5000ms));
  const auto second = *laterConfiguration();
  EXPECT_NE(second.width, first.width);
  EXPECT_EQ(second.width, test::inside(*model).lastMedia()->plan->encoding.width);
  ASSERT_TRUE(runUntil([&] { return device.packetsOf(second.generation) >= 3; }, 5000ms));
  EXPECT_TRUE(device.packets(second.generation).front().keyframe);

  // `stop` is answered by closing the channel, which ends the session and the capture.
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  device.send(stop);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); },
                       1000ms));
  EXPECT_TRUE(runUntil([&] { return threadCount() <= baselineThreads; }, 1000ms))
      << threadCount() << " threads, " << baselineThreads << " before the stream";
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 1000ms);
  const auto packetsAtEnd = device.packets().size();
  queue.runFor(200ms);
  EXPECT_EQ(device.packets().size(), packetsAtEnd);
  EXPECT_TRUE(device.closed());
}

// A device with session features but no adaptive video that never states
// its wishes streams at what a new device gets: automatic quality, at most
// 2560 pixels a side, 30 frames per second.
TEST_F(HostMediaEndToEnd, DeviceThatSendsNoPreferencesStreamsAtTheDefaultPlan) {
  test::StreamingDevice device(test::testDevice(0x5b, "iPad"), {"session-v2"});
  host.registerDevice(device.device());
  ASSERT_TRUE(host.launch(host.engine(screen())));
  const auto display = *host.firstDisplay();
  connect(device);
  ASSERT_TRUE(runUntil([&] { return device.loggedIn(); }, 5000ms)) << device.closed();

  core::Message start;
  start.kind = core::MessageKind::start;
  start.displayID = display.id;
  start.viewport = core::PixelSize{2732, 2048};
  device.send(start);

  ASSERT_TRUE(runUntil([&] { return !device.descriptions().empty() || host.model->error(); }, 5000ms));
  ASSERT_FALSE(host.model->error()) << *host.model->error();
  EXPECT_FALSE(device.first(core::MessageKind::error))
      << device.first(core::MessageKind::error)->text.value_or("");
  const auto description = device.descriptions().front();
  const auto expected = core::VideoEncodingPlan::plan(display.width, display.height, *start.viewport,
                                                      core::VideoPreferences::defaultPreferences());
  ASSERT_TRUE(expected);
  EXPECT_EQ(description.width, expected->width);
  EXPECT_EQ(description.height, expected->height);
  EXPECT_EQ(description.targetFPS.value_or(expected->framesPerSecond), 30);
  ASSERT_TRUE(runUntil([&] { return device.packetsOf(description.generation) >= 10; }, 10000ms));
  EXPECT_TRUE(test::FFprobe::decodesFrameForFrame(description, device.packets(description.generation)));
}

// HEVC here is a software encoder: a device that asks for it gets it only
// where this machine's encoder keeps up with the planned rate, and H.264 at
// that full rate otherwise, announced as such. The measure is forced both
// ways so the test does not depend on the machine it runs on.
TEST_F(HostMediaEndToEnd, DeviceAskingForHEVCGetsItOnlyWhereTheEncoderKeepsUp) {
  const auto registered = test::testDevice(0x5b, "iPad");
  host.registerDevice(registered);
  for (const double measured : {5.0, 1000.0}) {
    SCOPED_TRACE(measured);
    auto meter = std::make_shared<test::FakeThroughputMeter>(measured);
    host.port = test::freePort();
    ASSERT_TRUE(
        host.launch(host.engine(screen(), std::make_shared<SustainedRateEncoderFactory>(
                                              std::make_shared<FFmpegVideoEncoderFactory>(2), meter))));
    auto& model = host.model;

    test::StreamingDevice device(registered, {"session-v2", "adaptive-video-v1", "hevc-v1"});
    ASSERT_TRUE(connect(device));

    core::Message start;
    start.kind = core::MessageKind::start;
    start.displayID = host.firstDisplay()->id;
    start.viewport = core::PixelSize{1280, 720};
    start.capabilities = device.capabilities();
    device.send(start);
    auto described = [&]() -> std::optional<core::StreamDescription> {
      const auto descriptions = device.descriptions();
      if (descriptions.empty()) return std::nullopt;
      return descriptions.front();
    };
    ASSERT_TRUE(
        runUntil([&] { return described() && device.packetsOf(described()->generation) >= 5; }, 10000ms))
        << model->error().value_or("");

    const auto expected = measured >= 60 ? core::VideoCodec::hevc : core::VideoCodec::h264;
    EXPECT_EQ(described()->codec.value_or(core::VideoCodec::h264), expected);
    EXPECT_EQ(model->activeVideoCodec(), expected);
    EXPECT_EQ(described()->vps.has_value(), expected == core::VideoCodec::hevc);
    ASSERT_EQ(meter->measured.size(), 1u);
    EXPECT_EQ(described()->targetFPS, meter->measured.front().fps) << "the fallback keeps the planned rate";

    client->onClose = nullptr;
    client->close();
    client.reset();
    ASSERT_TRUE(runUntil(
        [&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); }, 2000ms));
    host.shutDown();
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
