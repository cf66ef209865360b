/*
 * Drives the media path of the host model by hand, so its asynchronous steps happen when a test
 * says so. SetUp replaces the clock, the video conditions and both send functions with lambdas
 * over the fixture's own fields, then builds the model. A test admits a channel, sends a start
 * message, lets the queue and the fake capture engine take turns, and pushes packets through the
 * engine's outputs. Sends land in the fixture's vectors with the completions the test still has to
 * call. The order matters: a session holder first, then a start, then the capture run.
 */
#pragma once

// A host model on the manual main queue with one registered device, two
// displays on a recording capture engine, and a session holder admitted over
// a recording channel. Video and audio sends wait until the test completes them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune::test {

struct MediaFixture : ::testing::Test {
  ManualMainQueue queue;
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  HostModelRig rig;
  std::shared_ptr<HostModel> model;
  // Read through a lambda at each query, so a test can change the Mac's state mid-stream by
  // assigning here.
  core::ClientVideoLimits conditions;
  std::vector<std::function<void(bool)>> videoSends;
  // Also holds packets answered at once, which leave nothing in videoSends, so the two vectors can
  // differ in length.
  std::vector<core::VideoPacket> videoPackets;
  std::vector<std::function<void(bool)>> audioSends;
  // Set to answer every video send at once, inside the send call.
  std::optional<bool> answerVideoAtOnce;
  // Initialised from queue, which must therefore stay declared above it.
  core::MainQueue::TimePoint epoch = queue.now();
  // Times the model gave freed memory back.
  int memoryReturns = 0;

  std::shared_ptr<FakeChannel> channel;
  core::Uuid peerID;

  // Gives a test's own components to the model before it is built.
  virtual void customize(HostModel::Parameters&) {}

  void SetUp() override {
    // Screen capture allowed, or the heartbeat ends every session.
    rig.permissions->screen = true;
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}, {2, "Display 2", 2560, 1440, 60.0}};
    const auto device = test::testDevice(1, "Phone");
    // Saved through the same secret store the model's HostStore is built on, which is how the
    // device comes to be registered.
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{device}, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets));
    // Media time moves only when the queue's clock does; after advanceSeconds(0.1) it reads 0.1 s
    // more.
    parameters.mediaUptime = [this] { return std::chrono::duration<double>(queue.now() - epoch).count(); };
    parameters.videoConditions = [this] { return conditions; };
    parameters.submitVideo = [this](core::TransportChannel&, const core::VideoPacket& packet,
                                    std::function<void(bool)> completion) {
      videoPackets.push_back(packet);
      // The packet is recorded first, so refused sends are counted too.
      if (answerVideoAtOnce) return completion(*answerVideoAtOnce);
      videoSends.push_back(std::move(completion));
    };
    parameters.submitAudio = [this](core::TransportChannel&, const core::AudioPacket&,
                                    std::function<void(bool)> completion) {
      audioSends.push_back(std::move(completion));
    };
    parameters.returnFreedMemory = [this] { ++memoryReturns; };
    // Runs after the defaults are set and before the move, so an override can replace them.
    customize(parameters);
    model = HostModel::make(queue, std::move(parameters));
    queue.runPending();
    ASSERT_EQ(inside(*model).displays().size(), 2u);
  }

  void TearDown() override { rig.detachJournals(); }

  // Admits a channel and makes it the session holder.
  core::Uuid admit(std::shared_ptr<FakeChannel>& into, const std::function<void(HostPeer&)>& configure,
                   const std::string& host = "192.168.1.30") {
    into = std::make_shared<FakeChannel>();
    // A copy, taken before the channel arrives: the id missing from it is the new peer.
    const auto before = inside(*model).peers();
    inside(*model).acceptConnection({into, host}, false);
    for (const auto& [id, peer] : inside(*model).peers()) {
      if (!before.count(id)) {
        inside(*model).activateSession(id, configure);
        return id;
      }
    }
    ADD_FAILURE() << "the channel was not admitted";
    return {};
  }
  void admitSessionHolder(const std::function<void(HostPeer&)>& configure = {}) {
    // A second call replaces both fields, so later checks on channel see only the newest one.
    peerID = admit(channel, configure);
  }

  static void adaptive(HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.supportsAdaptiveVideo = true;
  }

  core::Message startMessage(std::uint32_t display = 1, core::PixelSize viewport = {1280, 720}) {
    core::Message message;
    message.kind = core::MessageKind::start;
    message.displayID = display;
    message.viewport = viewport;
    return message;
  }
  core::Message viewportMessage(core::PixelSize viewport) {
    core::Message message;
    message.kind = core::MessageKind::viewport;
    message.viewport = viewport;
    return message;
  }

  // Tagged with the engine's generation at the time of the call, like the packets below, so build
  // it during the run it is meant for.
  core::StreamDescription configuration(std::int64_t width = 1280, std::int64_t height = 720) {
    return core::StreamDescription::h264(width, height, 1920, 1080, core::Bytes{0x67, 0x42},
                                         core::Bytes{0x68, 0xce}, rig.capture->currentGeneration);
  }
  core::VideoPacket frame(bool keyframe = false) {
    return core::VideoPacket{rig.capture->currentGeneration, keyframe, 0.0, core::Bytes{0, 0, 0, 1, 0x65}};
  }
  core::AudioPacket sound(core::AudioCodec codec) {
    core::AudioPacket packet;
    packet.generation = rig.capture->currentGeneration;
    packet.codec = codec;
    packet.samples = core::Bytes(16, 0);
    return packet;
  }

  // Runs the media task through its stop and start, then announces the stream.
  void runTask(bool announce = true) {
    // The request first runs up to the stop of the capture; once that stop is finished and the
    // queue has run again, a start waits in pendingStarts.
    queue.runPending();
    rig.capture->finishStops();
    queue.runPending();
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(rig.capture->pendingStarts.empty());
    rig.capture->finishStart();
    queue.runPending();
    if (announce) rig.capture->outputs.configuration(configuration());
  }
  void stream(const std::function<void(HostPeer&)>& configure = {}) {
    admitSessionHolder(configure);
    inside(*model).handleStart(peerID, startMessage());
    runTask();
    ASSERT_TRUE(inside(*model).mediaReady());
  }
  std::vector<core::Message> sentOf(core::MessageKind kind) const {
    std::vector<core::Message> found;
    for (const auto& message : channel->sent) {
      if (message.kind == kind) found.push_back(message);
    }
    return found;
  }
};

}  // namespace kestrune::test
