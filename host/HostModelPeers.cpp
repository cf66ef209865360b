// Peers: admission of accepted channels, P2P hand-off, removal, permissions
// and the small component callbacks that talk to the session's device.
//
// Authentication and the message dispatcher come with the peer-session work;
// until then an admitted channel may only ping, and any other message closes
// it, so no device ever gets a session it did not earn.
#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>

#include "host/HostModel.hpp"

namespace kestrune {

namespace {

// Counts every entry in peers_, whether or not it has authenticated.
constexpr std::size_t maximumPeers = 8;
constexpr std::size_t maximumPeersPerSource = 2;
constexpr double pairingDeadlineSeconds = 120.0;
constexpr std::size_t maximumCapabilityBytes = 64;

// Loopback and the private IPv4 ranges are the local network; everything else is external.
core::ConnectionRoute routeFor(std::string host) {
  // An IPv6 zone suffix is cut off first, so that "::1%lo" still matches the loopback test below.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (host == "::1") return core::ConnectionRoute::local;
  if (host.rfind("::ffff:", 0) == 0) host = host.substr(7);
  in_addr address{};
  // Whatever is not dotted IPv4 by now, such as another IPv6 address, a host name or an empty
  // string, counts as external.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return core::ConnectionRoute::external;
  // s_addr is in network byte order, so bytes[0] is the first octet on any machine.
  const auto bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  const bool local = (bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) || bytes[0] == 10 ||
                     (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
  return local ? core::ConnectionRoute::local : core::ConnectionRoute::external;
}

}  // namespace

// Checks the whole list, by length in bytes only: an empty list passes, and one token of 65 bytes
// fails it.
bool HostModel::isValidCapabilityToken(const std::vector<std::string>& capabilities) {
  return std::all_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& token) { return token.size() <= maximumCapabilityBytes; });
}

// Admits a channel in a fixed order: limits, identifier, peer entry, callbacks, start. The
// callbacks look the peer up by its identifier, so the entry has to be in peers_ before start()
// lets messages flow.
void HostModel::acceptConnection(IncomingConnection connection, bool invitation) {
  auto channel = std::move(connection.channel);
  if (!channel) return;
  const auto route = routeFor(connection.remoteHost);
  // The prefix gives pairing and trusted connections from one host separate keys in
  // connectionAdmission_.
  const std::string source = (invitation ? "pairing:" : "trusted:") + connection.remoteHost;
  const auto sameHost = std::count_if(peers_.get().begin(), peers_.get().end(), [&](const auto& entry) {
    const auto& other = entry.second.source;
    const auto colon = other.find(':');
    return colon != std::string::npos && other.substr(colon + 1) == connection.remoteHost;
  });
  // admit() comes last, so a connection already refused by either limit never reaches it.
  if (peers_.get().size() >= maximumPeers || static_cast<std::size_t>(sameHost) >= maximumPeersPerSource ||
      !connectionAdmission_.admit(source, queue_.now())) {
    channel->close();
    return;
  }
  auto id = core::Uuid::random();
  if (!id) {
    channel->close();
    return;
  }
  Peer peer;
  peer.id = *id;
  peer.channel = channel;
  peer.invitation = invitation;
  peer.route = route;
  peer.source = source;
  peer.deadline =
      queue_.now() + core::seconds(invitation ? pairingDeadlineSeconds : connectionTimeoutSeconds);
  peers_.mutate([&](auto& peers) { peers.emplace(peer.id, std::move(peer)); }, notify_);

  // The model owns the channel through peers_, so a strong pointer in the channel's callbacks
  // would form a cycle and keep both alive.
  std::weak_ptr<HostModel> weak = weak_from_this();
  const auto peerID = *id;
  channel->onClose = [weak, peerID](const std::string&) {
    if (auto self = weak.lock()) self->removePeer(peerID);
  };
  channel->onMessage = [weak, peerID](const core::Message& message) {
    auto self = weak.lock();
    if (!self) return;
    const auto it = self->peers_.get().find(peerID);
    if (it == self->peers_.get().end() || !it->second.channel) return;
    // This copy keeps the channel alive through the calls below, even if closing it leads to
    // removePeer and the entry is erased.
    auto channel = it->second.channel;
    // The ping's timestamp is echoed so that the sender can match the answer to it. An incoming
    // pong is ignored; anything else closes the channel.
    if (message.kind == core::MessageKind::ping) {
      core::Message pong;
      pong.kind = core::MessageKind::pong;
      pong.timestamp = message.timestamp;
      channel->sendMessage(pong);
    } else if (message.kind != core::MessageKind::pong) {
      channel->close();
    }
  };
  // Media frames from a device are never expected.
  channel->onVideo = [weak, peerID](const core::VideoPacket&) {
    if (auto self = weak.lock()) {
      if (const auto it = self->peers_.get().find(peerID);
          it != self->peers_.get().end() && it->second.channel) {
        it->second.channel->close();
      }
    }
  };
  channel->onAudio = [weak, peerID](const core::AudioPacket&) {
    if (auto self = weak.lock()) {
      if (const auto it = self->peers_.get().find(peerID);
          it != self->peers_.get().end() && it->second.channel) {
        it->second.channel->close();
      }
    }
  };
  channel->start();
}

void HostModel::handleIncomingP2PChannel(std::shared_ptr<core::TransportChannel> channel,
                                         const core::Uuid& deviceID) {
  acceptP2PChannel(std::move(channel), deviceID);
}

void HostModel::acceptP2PChannel(std::shared_ptr<core::TransportChannel> channel,
                                 const core::Uuid& deviceID) {
  if (!channel) return;
  const bool trusted = std::any_of(devices_.get().begin(), devices_.get().end(),
                                   [&](const auto& device) { return device.id == deviceID; });
  // isServing_ is tested first, so trustedListener_ is dereferenced only while serving.
  if (!isServing_.get() || trustedListener_->phase() != TrustedListener::Phase::ready || !trusted) {
    channel->close();
    return;
  }
  // Admission of P2P sessions comes with authentication; until then the
  // channel is refused rather than left half admitted.
  channel->close();
}

// The entry is erased before the session or pairing is ended, so that code no longer finds the
// peer. A second call for the same peer returns at the first line.
void HostModel::removePeer(const core::Uuid& peerID) {
  if (!peers_.get().count(peerID)) return;
  peers_.mutate([&](auto& peers) { peers.erase(peerID); }, notify_);
  if (active_.get() == peerID) endSession();
  if (pending_.get() == peerID) cancelPairing();
}

// Works on a copy so that the map is empty before the first close. A close callback that reaches
// removePeer then finds no entry and returns, which also means it ends neither session nor
// pairing.
void HostModel::closeAllPeers() {
  auto peers = peers_.get();
  peers_.mutate([](auto& all) { all.clear(); }, notify_);
  for (auto& [id, peer] : peers) {
    if (peer.channel) peer.channel->close();
  }
}

// Rereads both permissions and acts on the changes; without a permissions_ object both count as
// denied.
void HostModel::refreshPermissions() {
  const bool previous = screenAllowed_.get();
  assign(screenAllowed_, permissions_ ? permissions_->screenCaptureAllowed() : false);
  if (screenAllowed_.get()) {
    const auto probe = screenProbeState_.get().kind;
    // A probe is due when the permission has just been gained or no real answer exists yet. One
    // that is running, or has answered ready or relaunch required, is not repeated while the
    // permission stays.
    if (!previous || probe == ScreenCaptureProbeState::Kind::notGranted ||
        probe == ScreenCaptureProbeState::Kind::unknown) {
      if (!active_.get()) queue_.post(weakTask([](HostModel& model) { model.probeScreenCapture(); }));
      if (!previous && isServing_.get()) refreshWallpaper();
    }
  } else {
    assign(screenProbeState_, ScreenCaptureProbeState::notGranted());
  }
  const bool trusted = permissions_ ? permissions_->inputControlAllowed() : false;
  if (trusted != controlAllowed_.get()) {
    const bool old = controlAllowed_.get();
    assign(controlAllowed_, trusted);
    applyControlChange(old, trusted);
  }
}

void HostModel::probeScreenCapture() {
  if (!captureProbe_) return;
  if (!screenAllowed_.get()) {
    assign(screenProbeState_, ScreenCaptureProbeState::notGranted());
    return;
  }
  // Tested again although refreshPermissions did so, because the posted task runs later and a
  // session may have begun meanwhile. The completion repeats the test for the same reason and
  // drops a late answer.
  if (active_.get()) return;
  assign(screenProbeState_, ScreenCaptureProbeState::checking());
  captureProbe_->probe([weak = weak_from_this()](ScreenCaptureProbeState state) {
    auto self = weak.lock();
    if (self && !self->active_.get()) self->assign(self->screenProbeState_, std::move(state));
  });
}

// Turns the curtain off, clears the capture's excluded windows in a posted task, and reports the
// new state to the device.
void HostModel::curtainDismissedLocally() {
  assign(curtainEnabled_, false);
  queue_.post(weakTask([](HostModel& model) {
    if (model.capture_) model.capture_->updateExcludedWindows({}, [] {});
  }));
  sendCurtainState();
}

// Does nothing unless the session's peer is authenticated, supports IME sync and still has a
// channel.
void HostModel::sendInputSourceState(const InputSourceSnapshot& snapshot) {
  const auto* peer = sessionPeer();
  if (!peer || !peer->authenticated || !peer->supportsIMESync || !peer->channel) return;
  core::Message message;
  message.kind = core::MessageKind::inputSourceState;
  message.inputSourceID = snapshot.id;
  message.inputSourceIsKorean = snapshot.isKorean;
  peer->channel->sendMessage(message);
}

}  // namespace kestrune
