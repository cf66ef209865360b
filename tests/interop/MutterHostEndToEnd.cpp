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

// A device leaves while the compositor is too busy to answer anything (its
// process is stopped): ending that device's session waits for the
// compositor off the main thread, so the next device's connection is
// challenged at once, logs in, and gets its picture once the compositor is back.
TEST_F(MutterHostEndToEnd, TheNextDeviceIsChallengedAtOnceWhileTheFrozenCompositorEndsTheLastSession) {
  test::StreamingDevice leaving(test::testDevice(0x5a, "iPad"), {"session-v2", "adaptive-video-v1"});
  test::StreamingDevice next(test::testDevice(0x5b, "iPhone"), {"session-v2", "adaptive-video-v1"});
  host.registerDevice(leaving.device());
  host.registerDevice(next.device());
  ASSERT_TRUE(host.launch(host.engine(std::make_shared<MutterScreenCapturer>(
      queue, std::make_shared<MutterDesktop>(compositor->busAddress())))));
  const auto display = *host.firstDisplay();
  client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, leaving.device().id,
                                        leaving.device().secret, 5s);
  ASSERT_TRUE(logIn(leaving));
  ASSERT_TRUE(startStream(leaving, display.id, 5, 15000ms));

  compositor->freezeCompositor();
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  const auto left = std::chrono::steady_clock::now();
  leaving.send(stop);
  std::shared_ptr<core::TransportChannel> nextChannel = core::SecureChannel::connect(
      queue, runtime, "127.0.0.1", host.port, next.device().id, next.device().secret, 5s);
  next.start(nextChannel);
  const bool challenged = runUntil([&] { return next.challenged() || next.closed(); }, 8000ms);
  const auto waited = std::chrono::steady_clock::now() - left;
  compositor->thawCompositor();
  ASSERT_TRUE(challenged && next.challenged()) << "closed: " << next.closeReason().value_or("");
  // The session's end waits up to 3 s for the compositor's answer; the challenge does not.
  EXPECT_LT(waited, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  ASSERT_TRUE(runUntil([&] { return next.loggedIn() || next.closed(); }, 5000ms));
  ASSERT_TRUE(next.loggedIn()) << next.closeReason().value_or("");
  EXPECT_TRUE(runUntil([&] { return leaving.closed(); }, 5000ms));

  std::swap(client, nextChannel);
  ASSERT_TRUE(startStream(next, display.id, 5, 15000ms));
  nextChannel->onClose = nullptr;
  nextChannel->close();
}

}  // namespace
}  // namespace kestrune
