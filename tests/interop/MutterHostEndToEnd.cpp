// A device sees a GNOME Wayland desktop: the host model serving on loopback
// with the capture engine on a headless mutter (PipeWire screen casts) and
// libx264, reached by our own TLS client that logs in as a registered device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/HeadlessMutterTest.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct MutterHostEndToEnd : test::HeadlessMutterTest {
  void SetUp() override {
    HeadlessMutterTest::SetUp();
    if (!ready()) return;
    if (!test::FFprobe::installed()) FAIL() << "ffprobe is not installed";
    // Something that keeps changing, so that the compositor keeps sending pictures.
    compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.02; done"});
  }
  void TearDown() override {
    if (client) {
      client->onClose = nullptr;
      client->close();
    }
    host.shutDown();
    runtime.shutdown();
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  test::StreamingHost host{queue, runtime};
  std::shared_ptr<core::SecureChannel> client;
};

TEST_F(MutterHostEndToEnd, DeviceLogsInAndReceivesADecodableStreamOfTheWaylandDesktop) {
  test::StreamingDevice device(test::testDevice(0x5a, "iPad"), {"session-v2", "adaptive-video-v1"});
  host.registerDevice(device.device());
  ASSERT_TRUE(host.launch(host.engine(std::make_shared<MutterScreenCapturer>(
      queue, std::make_shared<MutterDesktop>(compositor->busAddress())))));
  auto& model = host.model;
  const auto display = *host.firstDisplay();

  // Log in as the registered device: a proof over the challenge and this connection's binding.
  client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, device.device().id,
                                        device.device().secret, 5s);
  device.start(client);
  ASSERT_TRUE(runUntil([&] { return device.ready() && device.challenged(); }, 5000ms))
      << device.ready() << " " << device.closed();
  ASSERT_TRUE(runUntil([&] { return device.loggedIn(); }, 5000ms)) << device.closed();

  core::Message start;
  start.kind = core::MessageKind::start;
  start.displayID = display.id;
  start.viewport = core::PixelSize{1280, 720};
  device.send(start);

  ASSERT_TRUE(runUntil([&] { return !device.descriptions().empty(); }, 5000ms))
      << model->error().value_or("");
  const auto first = device.descriptions().front();
  ASSERT_TRUE(runUntil([&] { return device.packetsOf(first.generation) >= 20; }, 15000ms));
  EXPECT_EQ(model->status(), "화면 공유 중");

  // The announced size is the adaptive plan for this display and viewport.
  ASSERT_TRUE(test::inside(*model).lastMedia() && test::inside(*model).lastMedia()->plan);
  EXPECT_EQ(first.width, test::inside(*model).lastMedia()->plan->encoding.width);
  EXPECT_EQ(first.height, test::inside(*model).lastMedia()->plan->encoding.height);
  EXPECT_LE(first.width, 1280);

  EXPECT_TRUE(test::FFprobe::decodesFrameForFrame(first, device.packets(first.generation)));

  // `stop` is answered by closing the channel, which ends the session and the capture.
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  device.send(stop);
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); },
                       3000ms));
  EXPECT_TRUE(runUntil([&] { return device.closed(); }, 2000ms));
}

}  // namespace
}  // namespace kestrune
