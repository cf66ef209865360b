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
#include "tests/support/interop/StreamingRun.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct MutterHostEndToEnd : test::HeadlessMutterTest, test::StreamingRun {
  void SetUp() override {
    HeadlessMutterTest::SetUp();
    if (!ready()) return;
    if (!test::FFprobe::installed()) FAIL() << "ffprobe is not installed";
    // Something that keeps changing, so that the compositor keeps sending pictures.
    compositor->startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.02; done"});
  }
  void TearDown() override { endRun(); }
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
  ASSERT_TRUE(logIn(device));

  const auto started = startStream(device, display.id, 20, 15000ms);
  ASSERT_TRUE(started);
  const auto first = *started;
  EXPECT_EQ(model->status(), "화면 공유 중");
  expectPlannedSize(first);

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
