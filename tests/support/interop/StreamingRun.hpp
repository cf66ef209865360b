#pragma once

// What the end-to-end stream tests share: the main queue, the network
// runtime and the streaming host, the device's channel, its login and its
// first stream, checked against the model's plan.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/channel/TransportChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"

namespace kestrune::test {

struct StreamingRun {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  StreamingHost host{queue, runtime};
  std::shared_ptr<core::TransportChannel> client;

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return pumpUntil(queue, condition, limit);
  }

  // For TearDown: the device's channel goes without a word, then the host and
  // the runtime.
  void endRun() {
    if (client) {
      client->onClose = nullptr;
      client->close();
    }
    host.shutDown();
    client.reset();
    runtime.shutdown();
  }

  // The device logs in on `client`, as it does: a proof over the challenge
  // and this connection's binding. Call with ASSERT_TRUE.
  ::testing::AssertionResult logIn(
      StreamingDevice& device, std::chrono::milliseconds challengeLimit = std::chrono::milliseconds(5000)) {
    device.start(client);
    if (!runUntil([&] { return (device.ready() && device.challenged()) || device.closed(); },
                  challengeLimit) ||
        device.closed()) {
      return ::testing::AssertionFailure() << "no challenge: ready " << device.ready() << ", closed "
                                           << device.closed() << " " << device.closeReason().value_or("");
    }
    if (!runUntil([&] { return device.loggedIn() || device.closed(); }, std::chrono::milliseconds(5000)) ||
        device.closed()) {
      return ::testing::AssertionFailure()
             << "not logged in: closed " << device.closed() << " " << device.closeReason().value_or("");
    }
    return ::testing::AssertionSuccess();
  }

  // Asks for the display at 1280×720 and waits for `packets` packets of the
  // first run; its description, or none (the test has failed then).
  std::optional<core::StreamDescription> startStream(StreamingDevice& device, std::uint32_t displayID,
                                                     std::size_t packets, std::chrono::milliseconds limit) {
    core::Message start(core::MessageKind::start);
    start.displayID = displayID;
    start.viewport = core::PixelSize{1280, 720};
    device.send(start);
    if (!runUntil([&] { return !device.descriptions().empty(); }, std::chrono::milliseconds(5000))) {
      ADD_FAILURE() << "no stream description: " << host.model->error().value_or("");
      return std::nullopt;
    }
    const auto first = device.descriptions().front();
    if (!runUntil([&] { return device.packetsOf(first.generation) >= packets; }, limit)) {
      ADD_FAILURE() << device.packetsOf(first.generation) << " packets of " << packets;
      return std::nullopt;
    }
    return first;
  }

  // The announced size is the adaptive plan for the display and viewport.
  void expectPlannedSize(const core::StreamDescription& description) {
    const auto& media = inside(*host.model).lastMedia();
    ASSERT_TRUE(media && media->plan);
    EXPECT_EQ(description.width, media->plan->encoding.width);
    EXPECT_EQ(description.height, media->plan->encoding.height);
    EXPECT_LE(description.width, 1280);
  }
};

}  // namespace kestrune::test
