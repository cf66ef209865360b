// The device side's rendezvous: STUN over the channel's own socket, one
// offer/answer exchange in the host's signaling room, then punching the host's
// candidates with the punch key both session nonces give. Every step that
// touches the channel runs on its strand; the discovery and the relay client
// report from their own threads and hold the channel only weakly.
#include <fcntl.h>

#include <algorithm>

#include "core/base/Crypto.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/p2p/AsioThreadSTUNDiscovery.hpp"
#include "core/p2p/P2PKeySchedule.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/signaling/SignalingClient.hpp"

namespace kestrune::core {

namespace {

// STUN may use a quarter of the connection time-out per server, at most 2 s,
// so that two servers leave most of it to the exchange.
constexpr double stunShareOfConnectionTimeout = 0.25;
constexpr double maximumSTUNTimeoutPerServer = 2.0;

}  // namespace

// Strand only, except `settings`, fixed after construction.
struct P2PUDPChannel::Rendezvous {
  P2PRendezvous settings;
  // The room's client while the meeting runs.
  std::shared_ptr<SignalingExchanging> client;
  // The channel's socket until punching starts.
  std::optional<P2PUDPSocket> socket;
  std::uint16_t localPort = 0;
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;
  Bytes localSessionNonce;
};

std::shared_ptr<P2PUDPChannel::Rendezvous> P2PUDPChannel::makeRendezvous(P2PRendezvous settings) {
  if (!settings.discoverSTUN) settings.discoverSTUN = &AsioThreadSTUNDiscovery::discover;
  if (!settings.wallClock) settings.wallClock = &SignalingClient::systemWallClock;
  if (!settings.randomBytes) {
    settings.randomBytes = [](std::size_t count) -> std::optional<Bytes> {
      auto bytes = Crypto::randomBytes(count);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    };
  }
  auto rendezvous = std::make_shared<Rendezvous>();
  rendezvous->settings = std::move(settings);
  return rendezvous;
}

void P2PUDPChannel::beginRendezvous(P2PUDPSocket socket) {
  auto& r = *rendezvous_;
  state_ = State::rendezvous;
  r.localPort = socket.localPort();
  r.socket = std::move(socket);

  Expected<std::shared_ptr<SignalingExchanging>, SignalingError> client =
      Unexpected{SignalingError::invalidURL()};
  if (r.settings.makeSignaling) {
    client = r.settings.makeSignaling({r.settings.signalingURL, secret_, r.settings.hostID, credentialID_,
                                       role_, clampRendezvousConnectionTimeout(connectionTimeout_),
                                       r.settings.allowLoopbackInsecure});
  }
  if (!client || !*client) return terminate(P2PCloseReason::signalingMisconfigured);
  r.client = std::move(*client);

  // Without STUN, or without a second descriptor for it, the offer carries
  // the local candidates only.
  const int descriptor = r.settings.stunServers.empty() ? -1 : ::fcntl(r.socket->fd(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) {
    return onStrand([](P2PUDPChannel& self) {
      if (self.state_ == State::rendezvous) self.sendOffer({});
    });
  }
  P2PSTUNRequest request;
  request.socket = P2PUDPSocket(descriptor);
  request.servers = r.settings.stunServers;
  request.timeoutPerServer =
      std::min(connectionTimeout_ * stunShareOfConnectionTimeout, maximumSTUNTimeoutPerServer);
  request.allowNonRoutable = r.settings.allowLoopbackInsecure;
  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  request.isCancelled = [weak, cancelled = stunCancelled_] { return cancelled->load() || weak.expired(); };
  r.settings.discoverSTUN(std::move(request), [weak](STUNDiscoveryResult result) {
    if (auto self = weak.lock()) {
      self->onStrand([result = std::move(result)](P2PUDPChannel& channel) { channel.finishSTUN(result); });
    }
  });
}

void P2PUDPChannel::finishSTUN(const STUNDiscoveryResult& result) {
  // Closed meanwhile: the discovery's own descriptor went with it, and the
  // channel let go of its own when it closed.
  if (state_ != State::rendezvous) return;
  sendOffer(result);
}

void P2PUDPChannel::sendOffer(const STUNDiscoveryResult& result) {
  auto& r = *rendezvous_;
  SignalingPayload offer;
  offer.version = SignalingPayload::currentVersion;
  offer.role = role_;
  if (result.reflexiveEndpoint) {
    offer.candidates.push_back(
        {SignalingCandidate::Kind::stun, result.reflexiveEndpoint->host, result.reflexiveEndpoint->port});
  }
  for (const auto& candidate : r.settings.localCandidates) {
    if (offer.candidates.size() >= SignalingPayload::maxCandidates) break;
    const auto port = candidate.port != 0 ? candidate.port : r.localPort;
    // An IPv6 zone ("%eth0") means nothing to the other side.
    if (port == 0 || candidate.host.empty() || candidate.host.size() > ConnectionEndpoint::maximumHostBytes ||
        hasInvalidHostCharacters(candidate.host) || candidate.host.find('%') != std::string::npos) {
      continue;
    }
    offer.candidates.push_back({candidate.kind, candidate.host, port});
  }
  auto nonce = r.settings.randomBytes(SignalingPayload::sessionNonceBytes);
  if (!nonce || nonce->size() != SignalingPayload::sessionNonceBytes) {
    return terminate(P2PCloseReason::randomFailure);
  }
  offer.natBehavior = result.natBehavior;
  offer.sessionNonce = *nonce;
  offer.timestamp = r.settings.wallClock();
  r.natBehavior = result.natBehavior;
  r.localSessionNonce = std::move(*nonce);

  std::weak_ptr<P2PUDPChannel> weak = weak_from_this();
  r.client->exchange(std::move(offer), connectionTimeout_, [weak](SignalingExchanging::Result answer) {
    if (auto self = weak.lock()) {
      self->onStrand(
          [answer = std::move(answer)](P2PUDPChannel& channel) { channel.finishExchange(answer); });
    }
  });
}

void P2PUDPChannel::finishExchange(SignalingExchanging::Result result) {
  if (state_ != State::rendezvous) return;
  // Why the exchange failed is the relay's business; the user learns that it did.
  if (!result) return failSignaling();
  completeRendezvous(*result);
}

void P2PUDPChannel::completeRendezvous(const SignalingPayload& answer) {
  if (state_ != State::rendezvous) return;
  auto& r = *rendezvous_;
  r.client.reset();
  // The key the host's channel derives from the same two nonces.
  punchKey_ =
      P2PKeySchedule::derivePunchKey(secret_, credentialID_, role_, r.localSessionNonce, answer.sessionNonce);
  deliver([behavior = r.natBehavior](P2PUDPChannel& self) { self.discoveredNATBehavior_ = behavior; });

  std::vector<ConnectionEndpoint> endpoints;
  endpoints.reserve(answer.candidates.size());
  for (const auto& candidate : answer.candidates) endpoints.push_back({candidate.host, candidate.port});
  addCandidatePeers(endpoints, [](P2PUDPChannel& self) {
    if (self.candidatePeers_.empty()) return self.terminate(P2PCloseReason::noPeerCandidate);
    auto& r = *self.rendezvous_;
    // The connection time-out counts again for punching and handshaking.
    self.startedAt_ = self.now();
    if (!r.socket || !r.socket->isOpen()) return self.terminate(P2PCloseReason::socketUnavailable);
    boost::system::error_code error;
    self.socket_.assign(boost::asio::ip::udp::v4(), r.socket->fd(), error);
    if (error) return self.terminate(P2PCloseReason::socketUnavailable);
    r.socket->release();
    r.socket.reset();
    self.state_ = State::punching;
    self.waitForDatagrams();
    self.scheduleTick();
    self.punchAllCandidates();
  });
}

void P2PUDPChannel::failSignaling() {
  if (state_ != State::rendezvous) return;
  terminate(P2PCloseReason::signalingFailed);
}

void P2PUDPChannel::endRendezvous() {
  stunCancelled_->store(true);
  if (!rendezvous_) return;
  if (auto client = std::exchange(rendezvous_->client, nullptr)) client->close();
  rendezvous_->socket.reset();
}

}  // namespace kestrune::core
