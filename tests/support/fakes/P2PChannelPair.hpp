#pragma once

// A host and a device end of the direct UDP channel on loopback, each on its own
// socket, driven by a manual main queue pumped in real time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune::test {

// A fresh UDP socket on 127.0.0.1 for one end of a test.
inline core::P2PUDPSocket openLoopbackSocket() {
  auto socket = core::P2PUDPSocket::open(0, true);
  if (!socket) throw std::system_error(socket.error());
  return std::move(socket).value();
}

// The host's and the device's end of one answered offer, on two loopback
// sockets aimed at each other, with the session nonces the exchange gives
// both ends.
inline std::pair<core::P2PUDPChannel::Parameters, core::P2PUDPChannel::Parameters> directChannelEnds(
    const core::TrustedDevice& device) {
  auto hostSocket = openLoopbackSocket();
  auto clientSocket = openLoopbackSocket();
  const core::Bytes hostNonce(16, 0x48), clientNonce(16, 0x43);
  core::P2PUDPChannel::Parameters hostEnd;
  hostEnd.role = core::SignalingRole::host;
  hostEnd.credentialID = device.id;
  hostEnd.secret = device.secret;
  hostEnd.peerEndpoints = {{"127.0.0.1", clientSocket.localPort()}};
  hostEnd.localPort = hostSocket.localPort();
  hostEnd.socket = std::move(hostSocket);
  hostEnd.loopbackOnly = true;
  hostEnd.localSessionNonce = hostNonce;
  hostEnd.peerSessionNonce = clientNonce;
  core::P2PUDPChannel::Parameters clientEnd;
  clientEnd.role = core::SignalingRole::client;
  clientEnd.credentialID = device.id;
  clientEnd.secret = device.secret;
  clientEnd.peerEndpoints = {{"127.0.0.1", hostEnd.localPort}};
  clientEnd.socket = std::move(clientSocket);
  clientEnd.loopbackOnly = true;
  clientEnd.localSessionNonce = clientNonce;
  clientEnd.peerSessionNonce = hostNonce;
  return {std::move(hostEnd), std::move(clientEnd)};
}

struct P2PChannelPair {
  ManualMainQueue queue;
  core::IoRuntime runtime{2};
  core::TrustedDevice device = testDevice(7, "Mina의 iPad");
  core::Bytes hostNonce = core::Bytes(16, 0xA1);
  core::Bytes clientNonce = core::Bytes(16, 0xC3);
  std::shared_ptr<core::P2PUDPChannel> host;
  std::shared_ptr<core::P2PUDPChannel> client;
  ChannelRecorder hostRecorder;
  ChannelRecorder clientRecorder;
  // The device's own choice; the host builds its ends with 0.15 s.
  double clientVideoStaleTimeout = 0.15;
  // Record helpers of both ends: some, whatever the machine, so that bursts
  // are sealed and opened on several threads as on a desktop.
  std::optional<std::size_t> recordHelpers = 2;

  ~P2PChannelPair() {
    if (host) host->close();
    if (client) client->close();
    pumpFor(std::chrono::milliseconds(20));
    host.reset();
    client.reset();
    runtime.shutdown();
  }

  // One end's parameters; `peerPort` is where its punches go.
  core::P2PUDPChannel::Parameters parameters(core::SignalingRole role, std::uint16_t peerPort,
                                             core::P2PUDPSocket socket) {
    core::P2PUDPChannel::Parameters p;
    p.role = role;
    p.credentialID = device.id;
    p.secret = device.secret;
    p.peerEndpoints = {{"127.0.0.1", peerPort}};
    p.socket = std::move(socket);
    p.connectionTimeout = 10;
    p.videoStaleTimeout = role == core::SignalingRole::host ? 0.15 : clientVideoStaleTimeout;
    p.loopbackOnly = true;
    p.localSessionNonce = role == core::SignalingRole::host ? hostNonce : clientNonce;
    p.peerSessionNonce = role == core::SignalingRole::host ? clientNonce : hostNonce;
    p.recordHelpers = recordHelpers;
    return p;
  }

  // Builds both ends; the host punches `hostPeerPort` and the device
  // `clientPeerPort` (each other's sockets, or a proxy's).
  void build(core::P2PUDPSocket hostSocket, std::uint16_t hostPeerPort, core::P2PUDPSocket clientSocket,
             std::uint16_t clientPeerPort) {
    host = core::P2PUDPChannel::make(
        queue, runtime, parameters(core::SignalingRole::host, hostPeerPort, std::move(hostSocket)));
    client = core::P2PUDPChannel::make(
        queue, runtime, parameters(core::SignalingRole::client, clientPeerPort, std::move(clientSocket)));
    hostRecorder.attach(host);
    clientRecorder.attach(client);
  }

  // Both ends directly at each other.
  void buildDirect() {
    auto hostSocket = openLoopbackSocket();
    auto clientSocket = openLoopbackSocket();
    const auto hostPort = hostSocket.localPort();
    const auto clientPort = clientSocket.localPort();
    build(std::move(hostSocket), clientPort, std::move(clientSocket), hostPort);
  }

  bool connect(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    host->start();
    client->start();
    return pumpUntil([&] { return hostRecorder.ready && clientRecorder.ready; }, limit);
  }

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
  void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
  }
};

}  // namespace kestrune::test
