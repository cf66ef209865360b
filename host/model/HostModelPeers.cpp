// Peers: admission of accepted channels, P2P hand-off, removal, permissions
// and the small component callbacks that talk to the session's device.
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "core/base/Crypto.hpp"
#include "core/direct/PublicIPv4.hpp"
#include "host/model/HostModel.hpp"
#include "host/session/PeerSlots.hpp"

namespace kestrune {

namespace {

constexpr std::size_t maximumCapabilityBytes = 64;

// "::ffff:a.b.c.d", as a dual-stack socket reports an IPv4 peer, is a.b.c.d.
std::string withoutIPv4Mapping(const std::string& host) {
  constexpr std::string_view mapped = "::ffff:";
  if (host.size() > mapped.size()) {
    std::string prefix = host.substr(0, mapped.size());
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto rest = host.substr(mapped.size());
    if (prefix == mapped && core::PublicIPv4::parse(rest)) return rest;
  }
  return host;
}

}  // namespace

bool HostModel::isValidCapabilityToken(const std::vector<std::string>& capabilities) {
  return std::all_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& token) { return token.size() <= maximumCapabilityBytes; });
}

std::string HostModel::admissionHost(const std::string& host, const std::vector<std::string>& localNetworks) {
  auto address = withoutIPv4Mapping(host);
  // One IPv6 subscriber is handed a whole /64 and may use any address in it,
  // so an IPv6 source is its /64: counted per address, one attacker would be
  // as many hosts as it cares to pick. The zone stays: the same link-local
  // prefix on two links is two networks. On a network this computer is on
  // itself, though, the /64 is the owner's own home network, shared by all
  // of the owner's devices, and each address is a device of its own.
  const auto zoneAt = address.find('%');
  boost::system::error_code error;
  const auto v6 = boost::asio::ip::make_address_v6(address.substr(0, zoneAt), error);
  if (error || v6.is_loopback() || v6.is_unspecified()) return address;
  const auto zone = zoneAt == std::string::npos ? std::string() : address.substr(zoneAt);
  const bool onOwnNetwork =
      v6.is_link_local() || std::any_of(localNetworks.begin(), localNetworks.end(), [&](const auto& text) {
        boost::system::error_code invalid;
        const auto network = boost::asio::ip::make_network_v6(text, invalid);
        return !invalid && !network.is_host() &&
               boost::asio::ip::network_v6(v6, network.prefix_length()).canonical() == network.canonical();
      });
  if (onOwnNetwork) return v6.to_string() + zone;
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64" + zone;
}

const std::vector<std::string>& HostModel::localIPv6Networks() {
  // A network change is seen within this time; a flood of IPv6 peers reads
  // the interfaces no more often than that.
  constexpr double rereadSeconds = 5.0;
  const auto now = queue_.now();
  if (localIPv6NetworksProvider_ &&
      (!localIPv6NetworksReadAt_ || now - *localIPv6NetworksReadAt_ >= core::seconds(rereadSeconds) ||
       now < *localIPv6NetworksReadAt_)) {
    localIPv6Networks_ = localIPv6NetworksProvider_();
    localIPv6NetworksReadAt_ = now;
  }
  return localIPv6Networks_;
}

core::ConnectionRoute HostModel::classifyRoute(const std::string& host) {
  // The first non-empty piece between "%" signs: an IPv6 zone is not part of the address.
  std::string address;
  std::size_t start = 0;
  while (start <= host.size()) {
    const auto end = std::min(host.find('%', start), host.size());
    if (end > start) {
      address = host.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  address = withoutIPv4Mapping(address);
  if (address == "127.0.0.1" || address == "::1") return core::ConnectionRoute::local;
  const auto octets = core::PublicIPv4::parse(address);
  if (!octets) return core::ConnectionRoute::external;
  const auto [a, b, c, d] = *octets;
  (void)c;
  (void)d;
  const bool local = a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
  return local ? core::ConnectionRoute::local : core::ConnectionRoute::external;
}

void HostModel::acceptConnection(IncomingConnection connection, bool invitation) {
  auto channel = std::move(connection.channel);
  if (!channel) return;
  if (connection.remoteHost.empty()) {
    // The connection's far end is not a host and port.
    makePeer(std::move(channel), invitation, "unknown", core::ConnectionRoute::local, std::nullopt);
    return;
  }
  const bool ipv6 = connection.remoteHost.find(':') != std::string::npos;
  makePeer(std::move(channel), invitation,
           admissionHost(connection.remoteHost, ipv6 ? localIPv6Networks() : std::vector<std::string>{}),
           classifyRoute(connection.remoteHost), std::nullopt);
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
  if (!isServing_.get() || trustedListener_->phase() != TrustedListener::Phase::ready || !trusted) {
    channel->close();
    return;
  }
  makePeer(std::move(channel), false, "p2p:" + deviceID.uuidString(), core::ConnectionRoute::p2p, deviceID);
}

void HostModel::makePeer(std::shared_ptr<core::TransportChannel> channel, bool invitation,
                         const std::string& host, core::ConnectionRoute route,
                         std::optional<core::Uuid> expectedCredentialID) {
  if (!channel) return;
  const std::string key = (invitation ? "pairing:" : "trusted:") + host;
  // A source over its rate is what a flood mostly is: turned away first and
  // cheaply, as the checks below would (none of them records an attempt).
  if (const auto wait = connectionAdmission_.refusedFor(key, queue_.now());
      wait > core::MainQueue::Duration::zero()) {
    channel->refuse(host, wait);
    return;
  }
  const auto& peers = peers_.get();
  const auto sameHost = static_cast<std::size_t>(std::count_if(
      peers.begin(), peers.end(), [&](const auto& entry) { return entry.second.source == host; }));
  // A connection waits for its handshake in a pool of its own, where a flood
  // of newcomers sheds at random (see PeerSlots), drawn from the system's
  // generator so that a flood cannot foresee which of its connections goes;
  // a channel already tied to a registered device is never shed.
  const auto draw = core::Crypto::randomUInt64();
  const auto room = PeerSlots::forHandshake(peers, host, draw.value_or(0));
  // Only the rate limit counts an attempt: a connection turned away by the
  // table limits must not use up the host's admissions.
  if (!draw || !room.admitted || sameHost >= maximumPeersPerHost ||
      !connectionAdmission_.admit(key, queue_.now())) {
    channel->close();
    return;
  }
  auto id = core::Uuid::random();
  if (!id) {
    channel->close();
    return;
  }
  if (room.evict) evictPeer(*room.evict);
  Peer peer;
  peer.id = *id;
  peer.channel = channel;
  peer.invitation = invitation;
  peer.route = route;
  peer.expectedCredentialID = expectedCredentialID;
  peer.source = host;
  peer.sequence = PeerSlots::nextSequence(peers_.get());
  const auto deadline = core::seconds(invitation ? pairingDeadlineSeconds : connectionTimeoutSeconds);
  peer.deadline = queue_.now() + deadline;
  peers_.mutate([&](auto& table) { table.emplace(peer.id, std::move(peer)); }, notify_);
  peersPeak_ = std::max(peersPeak_, peers_.get().size());

  std::weak_ptr<HostModel> weak = weak_from_this();
  const auto peerID = *id;
  channel->onReady = [weak, peerID] {
    auto self = weak.lock();
    if (!self || !self->findPeer(peerID)) return;
    // The handshake proved the key: the peer takes a place in the table,
    // from an unproven peer of another host if it must.
    const auto place = PeerSlots::forReadyPeer(self->peers_.get(), peerID);
    if (!place.admitted) return self->evictPeer(peerID);
    if (place.evict) self->evictPeer(*place.evict);
    self->peers_.mutate([&](auto& table) { table.at(peerID).handshaking = false; }, self->notify_);
    self->sendChallenge(peerID);
  };
  channel->onMessage = [weak, peerID](const core::Message& message) {
    if (auto self = weak.lock(); self && self->peers_.get().count(peerID))
      self->handleMessage(message, peerID);
  };
  // A device never sends media to the host.
  channel->onVideo = [weak, peerID](const core::VideoPacket&) {
    if (auto self = weak.lock()) self->closePeer(peerID);
  };
  channel->onAudio = [weak, peerID](const core::AudioPacket&) {
    if (auto self = weak.lock()) self->closePeer(peerID);
  };
  channel->onClose = [weak, peerID](const std::string&) {
    if (auto self = weak.lock()) self->removePeer(peerID);
  };
  channel->start();
  // The heartbeat also sweeps late peers, but only every two seconds; this
  // makes the deadline hold to the instant.
  queue_.postAfter(deadline, weakTask([peerID](HostModel& model) {
                     const auto* peer = model.findPeer(peerID);
                     if (peer && !peer->authenticated && model.queue_.now() >= peer->deadline) {
                       auto channel = peer->channel;
                       model.removePeer(peerID);
                       if (channel) channel->close();
                     }
                   }));
}

void HostModel::evictPeer(const core::Uuid& peerID) {
  const auto* peer = findPeer(peerID);
  if (!peer) return;
  auto channel = peer->channel;
  removePeer(peerID);
  if (channel) channel->close();
}

HostPeer* HostModel::findPeer(const core::Uuid& peerID) {
  const auto it = peers_.get().find(peerID);
  return it == peers_.get().end() ? nullptr : const_cast<HostPeer*>(&it->second);
}

void HostModel::closePeer(const core::Uuid& peerID) {
  const auto* peer = findPeer(peerID);
  if (!peer || !peer->channel) return;
  auto channel = peer->channel;
  channel->close();
}

void HostModel::removePeer(const core::Uuid& peerID) {
  if (active_.get() == peerID) endSession();
  if (pending_.get() == peerID) {
    assign(pending_, std::optional<core::Uuid>());
    assign(pendingName_, std::optional<std::string>());
    assign(pendingModelLabel_, std::optional<std::string>());
  }
  const auto it = peers_.get().find(peerID);
  if (it == peers_.get().end()) return;
  const Peer removed = it->second;
  peers_.mutate([&](auto& peers) { peers.erase(peerID); }, notify_);
  if (peers_.get().empty() && peersPeak_ >= floodPeers && returnFreedMemory_) {
    // A flood's handshakes are gone: what they held goes back to the system
    // once their sockets have finished closing.
    peersPeak_ = 0;
    queue_.postAfter(core::seconds(2.0), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->peers_.get().empty()) self->returnFreedMemory_();
    });
  }
  // An approved device that drops before confirming leaves the invitation unusable.
  const auto& invite = invite_.get();
  if (removed.invitation && removed.offered && invite && removed.credentialID &&
      invite->credentialID == *removed.credentialID) {
    assign(error_, std::optional<std::string>(HostTexts::unfinishedPairingError));
    cancelPairing();
  }
}

void HostModel::closeAllPeers() {
  auto peers = peers_.get();
  peers_.mutate([](auto& all) { all.clear(); }, notify_);
  for (auto& [id, peer] : peers) {
    if (peer.channel) peer.channel->close();
  }
}

void HostModel::refreshPermissions() {
  const bool previous = screenAllowed_.get();
  assign(screenAllowed_, permissions_ ? permissions_->screenCaptureAllowed() : false);
  if (screenAllowed_.get()) {
    const auto probe = screenProbeState_.get().kind;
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
  if (active_.get()) return;
  assign(screenProbeState_, ScreenCaptureProbeState::checking());
  captureProbe_->probe([weak = weak_from_this()](ScreenCaptureProbeState state) {
    auto self = weak.lock();
    if (self && !self->active_.get()) self->assign(self->screenProbeState_, std::move(state));
  });
}

void HostModel::curtainDismissedLocally() {
  assign(curtainEnabled_, false);
  queue_.post(weakTask([](HostModel& model) {
    if (model.capture_) model.capture_->updateExcludedWindows({}, [] {});
  }));
  sendCurtainState();
}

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
