// A registered device outside the network, as far as the host can tell: it
// reaches the host model over the direct UDP channel (the signaling step is
// left out: the test hands the host end to the model as the responder would),
// logs in with a proof over the channel's own binding and receives a stream
// from the real capture engine on an Xvfb server and libx264, which ffprobe
// decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/PaintedXvfbTest.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"
#include "tests/support/interop/StreamingRun.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct HostP2PEndToEnd : test::PaintedXvfbTest<1280, 800>, test::StreamingRun {
  std::optional<std::string> missingPeer() const override {
    if (!test::FFprobe::installed()) return "ffprobe";
    return std::nullopt;
  }
  void TearDown() override { endRun(); }
};

TEST_F(HostP2PEndToEnd, DeviceLogsInOverTheUDPChannelAndReceivesADecodableStream) {
  test::StreamingDevice device(test::testDevice(0x5b, "Mina의 iPad"), {"session-v2", "adaptive-video-v1"});
  host.registerDevice(device.device());
  // Not loopback-only: a host serving only this machine has no P2P responder.
  // Every peer of the test is still on loopback (the rig's reachability
  // components are fakes).
  host.loopbackOnly = false;
  ASSERT_TRUE(host.launch(host.engine(std::make_shared<X11ScreenCapturer>(queue, server->displayName()))));
  auto& model = host.model;
  const auto display = *host.firstDisplay();

  // The two ends of one offer, with the session nonces the exchange would give.
  auto [hostEnd, clientEnd] = test::directChannelEnds(device.device());
  hostEnd.connectionTimeout = 10.0;
  hostEnd.videoStaleTimeout = 0.15;

  client = core::P2PUDPChannel::make(queue, runtime, std::move(clientEnd));
  ASSERT_TRUE(host.rig.responder->onIncomingChannel);
  host.rig.responder->onIncomingChannel(core::P2PUDPChannel::make(queue, runtime, std::move(hostEnd)),
                                        device.device().id);
  // The proof covers the challenge and the binding of this channel's handshake.
  ASSERT_TRUE(logIn(device, 10000ms));
  EXPECT_TRUE(model->hasActiveSession());
  EXPECT_EQ(model->status(), "Mina의 iPad 연결됨");

  const auto started = startStream(device, display.id, 20, 10000ms);
  ASSERT_TRUE(started);
  const auto described = *started;
  EXPECT_EQ(model->status(), "화면 공유 중");

  // Every frame that arrived is whole: the stream decodes frame for frame.
  EXPECT_TRUE(test::FFprobe::decodesFrameForFrame(described, device.packets(described.generation)));

  // `stop` ends the session and the host's end of the channel. (A device that
  // just goes quiet is noticed by the silence time-out instead.)
  device.send(core::Message(core::MessageKind::stop));
  ASSERT_TRUE(
      runUntil([&] { return !model->hasActiveSession() && test::inside(*model).peers().empty(); }, 5000ms));
}

TEST_F(HostP2PEndToEnd, AProofOverAnotherBindingIsRefused) {
  test::StreamingDevice device(test::testDevice(0x5c, "Jun's iPhone"), {"session-v2"});
  device.answersChallenge = false;
  host.registerDevice(device.device());
  host.loopbackOnly = false;
  ASSERT_TRUE(host.launch(nullptr));
  auto& model = host.model;

  auto [hostEnd, clientEnd] = test::directChannelEnds(device.device());
  client = core::P2PUDPChannel::make(queue, runtime, std::move(clientEnd));
  host.rig.responder->onIncomingChannel(core::P2PUDPChannel::make(queue, runtime, std::move(hostEnd)),
                                        device.device().id);
  device.start(client);
  ASSERT_TRUE(runUntil([&] { return device.challenged(); }, 10000ms));
  EXPECT_EQ(test::inside(*model).peers().size(), 1u);
  // A proof made for some other connection's binding.
  device.send(test::StreamingDevice::authenticate(device.device(),
                                                  *device.first(core::MessageKind::challenge)->challenge,
                                                  core::Bytes(32, 0x42), device.capabilities()));
  // The host drops the peer and closes its end; the device learns of it from
  // the silence that follows.
  ASSERT_TRUE(runUntil([&] { return test::inside(*model).peers().empty(); }, 5000ms));
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_FALSE(device.closed());
}

}  // namespace
}  // namespace kestrune
