#pragma once

// The host model serving on its real TLS listener on loopback, with the
// system integration on (the heartbeat runs), and devices that log in with
// ConnectCore's own client channel. The clock is the manual one: the test
// decides whether it moves with real time or jumps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "platform/posix/DescriptorLimit.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"

namespace kestrune::test {

inline std::uint16_t freeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A TCP connection from a chosen loopback source address that never sends a byte.
struct SilentPeer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};

  SilentPeer(const std::string& source, std::uint16_t port) {
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address_v4(source), 0});
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    socket.non_blocking(true);
  }
  // True once the host has ended the connection.
  bool ended() {
    char byte = 0;
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    return error && error != boost::asio::error::would_block;
  }
};

// One device's end of a login, over TCP or the direct UDP channel.
struct LoginAttempt {
  std::shared_ptr<core::TransportChannel> channel;
  ChannelRecorder recorder;

  bool challenged() const { return has(core::MessageKind::challenge); }
  bool loggedIn() const { return has(core::MessageKind::ready); }
  bool closed() const { return recorder.closeCount > 0; }
  bool has(core::MessageKind kind) const {
    for (const auto& message : recorder.messages) {
      if (message.kind == kind) return true;
    }
    return false;
  }
};

struct LoopbackHost {
  ManualMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  HostModelRig rig;
  std::uint16_t port = freeLoopbackPort();
  core::TrustedDevice device;
  // Registered beside `device`.
  std::vector<core::TrustedDevice> moreDevices;
  std::shared_ptr<HostModel> model;
  std::vector<std::unique_ptr<LoginAttempt>> attempts;
  // What a device announces at login, and a last word on the model's parameters.
  std::vector<std::string> capabilities{"session-v2"};
  std::function<void(HostModel::Parameters&)> configure;
  // False: the listener takes every address, and a port mapper may be given.
  bool loopbackOnly = true;

  LoopbackHost() {
    device.id = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    device.name = "Mina의 iPad";
    core::Bytes secret;
    for (int i = 0; i < 32; ++i) secret.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    device.secret = std::move(secret);
  }

  // Launches the model and waits for its listener. The process gets the
  // descriptors the host program gives itself: a flood's connections wait
  // beside the device's in their thousands.
  bool launch() {
    raiseDescriptorLimitToHard();
    auto registered = moreDevices;
    registered.insert(registered.begin(), device);
    core::LocalVault(*secrets).save(registered, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets), true, loopbackOnly);
    parameters.port = port;
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    rig.permissions->screen = true;
    rig.permissions->control = true;
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
    if (configure) configure(parameters);
    model = HostModel::make(queue, std::move(parameters));
    return pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; });
  }

  void shutDown() {
    for (auto& attempt : attempts) {
      if (attempt->channel) attempt->channel->close();
    }
    pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    model.reset();
    queue.runPending();
    attempts.clear();
    runtime.shutdown();
  }

  // Runs the main queue in real time; the manual clock stays where it is.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      queue.runPending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs the main queue with the manual clock following real time, so that the
  // heartbeat, the deadlines and the watchdogs run as they would in the field.
  bool pumpInRealTime(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto began = std::chrono::steady_clock::now();
    auto last = began;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      queue.advance(now - last);
      last = now;
      if (condition()) return true;
      if (now - began > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Starts a login to `port` (the host's, or a proxy's) with `key`: the device
  // answers the challenge with its proof over its own channel's binding. A
  // device elsewhere (another network namespace) brings its own runtime.
  LoginAttempt& startLogin(std::uint16_t to, const core::TrustedDevice& as,
                           const std::string& address = "127.0.0.1",
                           core::IoRuntime* deviceRuntime = nullptr) {
    attempts.push_back(std::make_unique<LoginAttempt>());
    auto& attempt = *attempts.back();
    attempt.channel = core::SecureChannel::connect(queue, deviceRuntime ? *deviceRuntime : runtime, address,
                                                   to, as.id, as.secret, std::chrono::seconds(10));
    answerChallenges(attempt, as);
    attempt.channel->start();
    return attempt;
  }

  // A login over the direct UDP channel, both ends on loopback sockets of
  // their own: the host's end is handed to the model as the signaling
  // responder hands it over, and starts punching at once; the device's end
  // is left for the caller to start, as late as its punching and round trip
  // across the internet would bring it.
  LoginAttempt& prepareDirectLogin(const core::TrustedDevice& as) {
    attempts.push_back(std::make_unique<LoginAttempt>());
    auto& attempt = *attempts.back();
    auto [hostEnd, deviceEnd] = directChannelEnds(as);
    attempt.channel = core::P2PUDPChannel::make(queue, runtime, std::move(deviceEnd));
    answerChallenges(attempt, as);
    inside(*model).handOverDirectChannel(core::P2PUDPChannel::make(queue, runtime, std::move(hostEnd)),
                                         as.id);
    return attempt;
  }

  // The device answers the host's challenge with its proof over its own
  // channel's binding.
  void answerChallenges(LoginAttempt& attempt, const core::TrustedDevice& as) {
    attempt.recorder.attach(attempt.channel);
    std::weak_ptr<core::TransportChannel> weak = attempt.channel;
    attempt.recorder.afterEach = [&attempt, weak, as, capabilities = capabilities] {
      auto channel = weak.lock();
      const auto& messages = attempt.recorder.messages;
      if (!channel || messages.empty() || messages.back().kind != core::MessageKind::challenge) return;
      core::Message answer(core::MessageKind::authenticate);
      answer.credentialID = as.id;
      answer.proof = core::Authentication::makeProof(
          as.secret, core::Authentication::digest(*messages.back().challenge, *channel->binding()), as.id);
      answer.capabilities = capabilities;
      answer.name = as.name;
      channel->sendMessage(answer);
    };
  }

  // Ends a device's connection and waits until the host has let go of it.
  bool hangUp(LoginAttempt& attempt) {
    attempt.channel->close();
    return pumpUntil([&] { return attempt.closed() && !model->hasActiveSession(); });
  }
};

}  // namespace kestrune::test
