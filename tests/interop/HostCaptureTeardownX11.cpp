// The host model let go in the middle of a stream takes its capture with it:
// the capture thread and its X connection end with the model, so an X server
// that goes away afterwards troubles nobody. Judged by the X server's own
// client connections (the kernel's table of its accepted sockets), then by
// stopping the server under the still running process. A server that goes
// while the stream runs ends the session with the reason, not the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Clients connected to the X server of the display ":N": its accepted sockets
// carry the path of its listening socket (the file one or the abstract one)
// and are in the connected state.
int xClients(const std::string& displayName) {
  const std::string path = "/tmp/.X11-unix/X" + displayName.substr(1);
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (state == "03" && (name == path || name == "@" + path)) ++count;
  }
  return count;
}

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

struct HostCaptureTeardownX11 : ::testing::Test {
  void SetUp() override {
    server = std::make_unique<test::XvfbServer>(1280, 720);
    if (!server->isRunning()) {
      if (underCI()) FAIL() << "Xvfb: " << server->failure();
      GTEST_SKIP() << "Xvfb could not be started here: " << server->failure();
    }
    painter = std::make_unique<test::ScreenPainter>(server->displayName());
    ASSERT_TRUE(painter->waitUntilShowing(5s));
  }
  void TearDown() override {
    if (client) {
      client->onClose = nullptr;
      client->close();
    }
    host.shutDown();
    runtime.shutdown();
    painter.reset();
    server.reset();
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  }

  // The host serves the Xvfb screen; the device logs in over TLS, asks for
  // the whole screen and has received `packets` packets of it.
  void streamTo(test::StreamingDevice& device, std::size_t packets) {
    host.registerDevice(device.device());
    ASSERT_TRUE(host.launch(host.engine(std::make_shared<X11ScreenCapturer>(queue, server->displayName()))));
    client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, device.device().id,
                                          device.device().secret, 5s);
    device.start(client);
    ASSERT_TRUE(runUntil([&] { return device.loggedIn() || device.closed(); }, 5000ms));
    ASSERT_TRUE(device.loggedIn());
    core::Message start(core::MessageKind::start);
    start.displayID = host.firstDisplay()->id;
    start.viewport = core::PixelSize{1280, 720};
    device.send(start);
    ASSERT_TRUE(runUntil([&] { return device.packets().size() >= packets; }, 10000ms))
        << host.model->error().value_or("no packets");
  }

  std::unique_ptr<test::XvfbServer> server;
  std::unique_ptr<test::ScreenPainter> painter;
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  test::StreamingHost host{queue, runtime};
  std::shared_ptr<core::SecureChannel> client;
};

TEST_F(HostCaptureTeardownX11, ModelDroppedMidStreamClosesItsXConnectionsAndOutlivesTheServer) {
  const auto display = server->displayName();
  const int baseline = xClients(display);
  ASSERT_GE(baseline, 1) << "the painter's connection is not seen in /proc/net/unix";

  test::StreamingDevice device(test::testDevice(0x7c, "iPad"), {"session-v2", "adaptive-video-v1"});
  ASSERT_NO_FATAL_FAILURE(streamTo(device, 10));
  // The capture's own connections are counted: the display list's and the grabbing thread's.
  EXPECT_GE(xClients(display), baseline + 2);

  // No `stop` first: the model goes while the stream runs.
  host.shutDown();
  EXPECT_TRUE(runUntil([&] { return xClients(display) == baseline; }, 3000ms))
      << xClients(display) - baseline << " connection(s) of the capture still open";
  EXPECT_TRUE(runUntil([&] { return device.closed(); }, 3000ms));

  // The server goes; nothing of the host is left to notice.
  painter.reset();
  server.reset();
  queue.runFor(300ms);
  SUCCEED() << "the process outlived the X server";
}

TEST_F(HostCaptureTeardownX11, ServerGoneMidStreamEndsTheSessionWithTheReasonAndTheHostLivesOn) {
  test::StreamingDevice device(test::testDevice(0x7d, "iPad"), {"session-v2", "adaptive-video-v1"});
  ASSERT_NO_FATAL_FAILURE(streamTo(device, 5));

  // The painter is a plain Xlib client, which the lost server would end.
  painter.reset();
  server.reset();
  ASSERT_TRUE(runUntil([&] { return !host.model->hasActiveSession(); }, 5000ms));
  EXPECT_EQ(host.model->error().value_or(""), "The X server connection was lost");
  EXPECT_TRUE(runUntil([&] { return device.closed(); }, 3000ms));
  host.shutDown();
}

}  // namespace
}  // namespace kestrune
