#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Date.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/DirectEndpointState.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/protocol/Message.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/trust/PairingInvite.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "host/serving/NetworkListener.hpp"

namespace kestrune {

// What this computer tells a new device about itself, read from the model at
// the moment an invitation record or an `approved` message is built.
struct PairingHostFacts {
  core::Uuid hostID;
  std::string hostName;
  // The address the invitation points the device at.
  std::string address;
  // The trusted listener's port, where the device logs in once registered.
  std::uint16_t port = 0;
  std::optional<core::ConnectionEndpoint> externalEndpoint;
  std::optional<core::ConnectionEndpoint> automaticExternalEndpoint;
  core::DirectEndpointState directEndpointState;
  std::optional<std::string> signalingURL;
  std::optional<core::Bytes> presenceSecret;
};

// A device the owner approved: its permanent record, kept until the device
// confirms, and the message that hands the device its credential.
struct PairingApproval {
  core::TrustedDevice device;
  core::Message approved;
};

// The one open pairing invitation: a fresh credential and one-time secret, a
// TLS listener on an ephemeral port whose key table holds that credential
// alone, and the expiry, timed on the main queue's monotonic clock. These are
// made and dropped together. The owner (the host model) keeps what the views
// see and the peers; this decides what belongs to the invitation itself:
// which listener report and which connection still count, which secret a
// login may use, and what an approval hands out. Main thread only.
class PairingCoordinator {
 public:
  static constexpr double validitySeconds = 120.0;
  static constexpr const char* listenerFailedText = "QR 연결 포트를 열지 못했습니다.";

  using ListenerMaker = std::function<core::Expected<std::shared_ptr<NetworkListener>, std::string>(
      const std::map<core::Uuid, core::Bytes>& keys, std::uint16_t port, bool loopbackOnly)>;
  using RandomSecret = std::function<core::Expected<core::Bytes, core::ConnectError>()>;

  // How the open invitation reports back. Each is called on the main thread,
  // only while the invitation that installed it is still the open one.
  struct Events {
    // The listener is ready (again) on this port.
    std::function<void(std::uint16_t port)> ready;
    std::function<void()> failed;
    // A connection that arrived before the expiry; the owner admits it or
    // closes its channel.
    std::function<void(IncomingConnection)> connection;
    // The invitation's time ran out.
    std::function<void()> expired;
  };

  PairingCoordinator(core::MainQueue& queue, ListenerMaker makeListener, RandomSecret randomSecret,
                     bool loopbackOnly);
  ~PairingCoordinator();
  PairingCoordinator(const PairingCoordinator&) = delete;
  PairingCoordinator& operator=(const PairingCoordinator&) = delete;

  // Closes any open invitation, then opens a new one and starts its listener
  // and timer. On failure (no random secret, no listener) nothing is open and
  // the result is the text to show the owner; none on success.
  std::optional<std::string> open(Events events);
  // Cancels the listener and the timer and forgets the credential and secret.
  // Harmless with nothing open.
  void close();

  bool isOpen() const { return invitation_ != nullptr; }
  // Open and not yet expired on the main queue's clock.
  bool isValid() const;
  // Whether this is the credential of the open invitation.
  bool issued(const core::Uuid& credentialID) const;
  // The one-time secret a login naming this credential is checked with: only
  // the open invitation's own credential, and only before its expiry.
  std::optional<core::Bytes> secretFor(const core::Uuid& credentialID) const;
  // The listener of the open invitation, for tests and diagnostics.
  std::shared_ptr<NetworkListener> listener() const;

  // The record the pairing link carries, for a listener ready on `port`.
  // Requires an open invitation.
  core::PairingInvite invite(const PairingHostFacts& facts, std::uint16_t port) const;
  // A new permanent credential for the device the owner approved: a new
  // identifier and secret, unrelated to the invitation's. Fails only when the
  // random source does.
  core::Expected<PairingApproval, core::ConnectError> approve(
      const std::string& name, const std::optional<std::string>& modelName,
      const std::optional<std::string>& modelIdentifier, const PairingHostFacts& facts) const;

 private:
  struct Invitation {
    core::Uuid credentialID;
    core::SecretBytes secret;
    core::MainQueue::TimePoint expiry{};
    core::Date expiresAt;
    std::shared_ptr<NetworkListener> listener;
    core::ScopedTimer timer;
    Events events;
  };

  core::Expected<core::Bytes, core::ConnectError> drawSecret() const;
  void handleState(const std::shared_ptr<Invitation>& invitation, NetworkListener::State state);
  void handleConnection(const std::shared_ptr<Invitation>& invitation, IncomingConnection connection);

  core::MainQueue& queue_;
  ListenerMaker makeListener_;
  RandomSecret randomSecret_;
  bool loopbackOnly_ = false;
  std::shared_ptr<Invitation> invitation_;
};

}  // namespace kestrune
