// Reachability glue: router port mapping, the direct-endpoint state, P2P
// signaling and its candidates, presence, and keep-awake.
#include "core/direct/PublicIPv4.hpp"
#include "core/direct/ServerURLPolicy.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::updateAutomaticPortMapping() {
  if (!mapper_) {
    assign(autoExternalStatus_, autoExternalEnabled_.get()
                                    ? DirectMappingStatus::unavailable(HostTexts::mappingUnavailableText)
                                    : DirectMappingStatus::idle());
    return;
  }
  const auto& listener = trustedListener_->current();
  const bool eligible = autoExternalEnabled_.get() && isServing_.get() && !devices_.get().empty() &&
                        trustedListener_->phase() == TrustedListener::Phase::ready && listener &&
                        listener->port();
  if (!eligible) {
    stopPortMapping();
    return;
  }
  auto requestID = core::Uuid::random();
  if (!requestID) {
    stopPortMapping();
    return;
  }
  assign(mappingRequestID_, *requestID);
  std::weak_ptr<HostModel> weakModel = weak_from_this();
  std::weak_ptr<NetworkListener> weakListener = listener;
  mapper_->onChange = [weakModel, weakListener, id = *requestID](const DirectMappingStatus& status) {
    auto model = weakModel.lock();
    auto listener = weakListener.lock();
    if (model && listener) model->handleMappingStatus(status, id, listener);
  };
  mapper_->start(*listener->port());
}

void HostModel::handleMappingStatus(const DirectMappingStatus& status, const core::Uuid& requestID,
                                    const std::shared_ptr<NetworkListener>& listener) {
  if (listener != trustedListener_->current() || requestID != mappingRequestID_.get() ||
      trustedListener_->phase() != TrustedListener::Phase::ready || !isServing_.get() ||
      !autoExternalEnabled_.get()) {
    return;
  }
  if (const auto* mapped = std::get_if<DirectMappingStatus::Mapped>(&status.value)) {
    if (!mapped->endpoint.isValid() || !core::PublicIPv4::isPublic(mapped->endpoint.host)) {
      assign(autoExternalStatus_, DirectMappingStatus::unavailable(HostTexts::mappingNotPublicText));
      publishDirectEndpointState(std::nullopt);
      return;
    }
    assign(autoExternalStatus_, status);
    publishDirectEndpointState(mapped->endpoint);
    return;
  }
  assign(autoExternalStatus_, status);
  publishDirectEndpointState(std::nullopt);
}

void HostModel::stopPortMapping() {
  if (auto id = core::Uuid::random()) assign(mappingRequestID_, *id);
  if (mapper_) {
    mapper_->onChange = nullptr;
    mapper_->stop();
  }
  assign(autoExternalStatus_, DirectMappingStatus::idle());
  publishDirectEndpointState(std::nullopt);
}

void HostModel::publishDirectEndpointState(const std::optional<core::ConnectionEndpoint>& endpoint) {
  assign(automaticExternalEndpoint_, endpoint);
  updateCandidateSnapshot();
  directRevision_.mutate([](std::uint64_t& revision) { ++revision; }, notify_);
  assign(directState_, std::optional<core::DirectEndpointState>(
                           core::DirectEndpointState{directGeneration_, directRevision_.get(), endpoint}));
  // An open invitation's QR code carries the new endpoint; the credential,
  // secret, port and expiry stay.
  if (invite_.get() && pairing_ && pairing_->isValid()) {
    auto record = *invite_.get();
    record.automaticExternalEndpoint = endpoint;
    auto link = record.pairingLink();
    assign(invite_, std::optional<core::PairingInvite>(std::move(record)));
    assign(inviteText_, link ? std::optional<std::string>(std::move(*link)) : std::optional<std::string>());
  }
  // The session's connection info follows with the peer concerns.
  refreshPresence();
}

void HostModel::startP2PSignaling() {
  if (!signalingResponder_) {
    assign(p2pSignalingState_, P2PSignalingState::disabled());
    return;
  }
  const auto url = signalingURL();
  if (isServing_.get() && trustedListener_->phase() == TrustedListener::Phase::ready &&
      !devices_.get().empty() && url) {
    signalingResponder_->start(hostID_.get(), devices_.get(), *url, p2pCandidates());
    return;
  }
  stopP2PSignaling();
}

SignalingCandidateProvider HostModel::p2pCandidates() const {
  return [snapshot = candidateSnapshot_] {
    std::string lan;
    std::optional<std::string> autoIP;
    {
      std::lock_guard lock(snapshot->lock);
      lan = snapshot->lan;
      autoIP = snapshot->autoIP;
    }
    std::vector<SignalingCandidate> candidates;
    if (autoIP && core::PublicIPv4::isPublic(*autoIP))
      candidates.emplace_back(SignalingCandidateKind::upnp, *autoIP);
    if (!lan.empty() && core::ConnectionEndpoint::isValidHost(lan)) {
      candidates.emplace_back(SignalingCandidateKind::lan, lan);
    }
    return candidates;
  };
}

std::optional<std::string> HostModel::signalingURL() const {
  if (!signalingURLProvider_) return std::nullopt;
  auto url = signalingURLProvider_();
  if (!url || !core::ServerURLPolicy::isAcceptableServerURL(*url, loopbackOnly_)) return std::nullopt;
  return url;
}

std::optional<core::Bytes> HostModel::presenceSecret() const {
  const auto& master = presenceMasterSecret_.get();
  if (!master || master->size() != 32 || !clientPresenceSecret_) return std::nullopt;
  return clientPresenceSecret_(*master, hostID_.get());
}

void HostModel::handlePresenceState(const HostPresenceState& state) {
  assign(presenceState_, state);
}

void HostModel::handleSignalingState(const P2PSignalingState& state) {
  assign(p2pSignalingState_, state);
}

void HostModel::handleNATBehavior(NATMappingBehavior behavior) {
  if (behavior == natBehavior_.get()) return;
  assign(natBehavior_, behavior);
  refreshPresence();
}

PresenceSnapshot HostModel::makePresenceSnapshot(HostAvailabilityState state) const {
  PresenceSnapshot snapshot;
  snapshot.hostName = hostName_.get();
  snapshot.state = state;
  if (!address_.get().empty()) snapshot.lanEndpoints.push_back(address_.get());
  snapshot.externalEndpoint = automaticExternalEndpoint_.get();
  switch (natBehavior_.get()) {
    case NATMappingBehavior::unknown:
      snapshot.natBehavior = "unknown";
      break;
    case NATMappingBehavior::endpointIndependent:
      snapshot.natBehavior = "endpointIndependent";
      break;
    case NATMappingBehavior::symmetric:
      snapshot.natBehavior = "symmetric";
      break;
  }
  snapshot.displayCount = displays_.get().size();
  if (const auto& thumbnail = currentWallpaperThumbnail_.get()) {
    snapshot.wallpaperHash = thumbnail->hash;
    snapshot.wallpaperThumbnailBase64 = thumbnail->base64;
  } else if (wallpaperPublisher_) {
    auto fallback = wallpaperPublisher_->fallbackThumbnail(hostID_.get().uuidString());
    snapshot.wallpaperHash = fallback.hash;
    snapshot.wallpaperThumbnailBase64 = fallback.base64;
  }
  return snapshot;
}

void HostModel::publishPresence(std::optional<HostAvailabilityState> offline) {
  if (offline) {
    stopPresence(*offline);
    return;
  }
  if (trustedListener_->phase() != TrustedListener::Phase::ready) return;
  if (!presencePublisher_) {
    assign(presenceState_, HostPresenceState::disabled());
    return;
  }
  const auto url = signalingURL();
  const auto& master = presenceMasterSecret_.get();
  if (isServing_.get() && !devices_.get().empty() && url && master && master->size() == 32) {
    presencePublisher_->update(makePresenceSnapshot(HostAvailabilityState::online), *url, *master,
                               hostID_.get(), devices_.get());
    return;
  }
  presencePublisher_->stop(std::nullopt);
}

void HostModel::refreshPresence() {
  if (suppressAddressPresenceRefresh_.get() || !isServing_.get() || devices_.get().empty()) return;
  publishPresence(std::nullopt);
}

void HostModel::beginKeepAwakeActivity() {
  if (sleepToken_ || !sleepInhibitor_) return;
  sleepToken_ = sleepInhibitor_->begin(HostTexts::keepAwakeReason);
  assign(sleepAssertion_, sleepToken_ != nullptr);
}

void HostModel::endKeepAwakeActivity() {
  if (!sleepToken_) return;
  sleepToken_.reset();
  assign(sleepAssertion_, false);
}

}  // namespace kestrune
