// Reachability glue: router port mapping, the direct-endpoint state, P2P
// signaling and its candidates, presence, and keep-awake.
#include <set>

#include "core/base/Date.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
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
  // The same mapping renewed, or no endpoint again, is no new state: devices
  // order states by revision, so a revision stands for a change only.
  if (automaticExternalEndpoint_.get() == endpoint) return;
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
  refreshPresence();
  sendConnectionInfo();
}

// Only the session's device hears of the change, and only when it speaks
// direct connection and its ready already carried a direct-endpoint state.
void HostModel::sendConnectionInfo() {
  if (!active_.get()) return;
  const auto* peer = findPeer(*active_.get());
  if (!peer || !peer->authenticated || !peer->supportsDirectConnection || !peer->directReadySent) return;
  core::Message message(core::MessageKind::connectionInfo);
  message.hostID = hostID_.get();
  message.directEndpointState = directState_.get();
  message.signalingURL = signalingURL();
  peer->channel->sendMessage(message);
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

namespace {

// Cuts to at most `limit` bytes of UTF-8 without splitting a character.
std::string truncateUTF8(const std::string& text, std::size_t limit, const char* fallback) {
  auto cut = std::string(core::utf8Prefix(text, limit));
  return cut.empty() ? std::string(fallback) : cut;
}

// The record without its time stamp: what decides whether anything changed.
PresenceSnapshot withoutTime(PresenceSnapshot snapshot) {
  snapshot.updatedAt = 0;
  return snapshot;
}

}  // namespace

PresenceSnapshot HostModel::makePresenceSnapshot(HostAvailabilityState state) const {
  PresenceSnapshot snapshot;
  // The record is sealed as JSON, which holds only UTF-8: a name that came
  // from the system as other bytes is published with replacement characters.
  std::string name = core::lossyUtf8(hostName_.get());
  std::erase(name, '\0');
  name = std::string(core::trimWhitespaceAndNewlines(name));
  if (name.empty()) name = defaultHostName;
  snapshot.hostName = truncateUTF8(name, PresenceSnapshot::maxHostNameBytes, defaultHostName);
  snapshot.state = state;
  snapshot.updatedAt = core::Date::now().unixSeconds();

  std::set<std::string> seen;
  const auto addEndpoint = [&](const std::string& host) {
    if (snapshot.lanEndpoints.size() >= PresenceSnapshot::maxLanEndpoints || port_.get() == 0) return;
    core::ConnectionEndpoint endpoint{host, port_.get()};
    if (!endpoint.isValid()) return;
    if (!seen.insert(core::lowercased(host) + ":" + std::to_string(port_.get())).second) return;
    snapshot.lanEndpoints.push_back(std::move(endpoint));
  };
  if (!address_.get().empty()) addEndpoint(address_.get());
  if (!loopbackOnly_ && localIPv4Addresses_) {
    for (const auto& address : localIPv4Addresses_()) addEndpoint(address);
  }
  const auto& external =
      automaticExternalEndpoint_.get() ? automaticExternalEndpoint_.get() : externalEndpoint_.get();
  if (external && external->isValid()) snapshot.externalEndpoint = external;
  // The model's and the record's NAT behaviours list the same cases in the same order.
  snapshot.natBehavior = static_cast<core::NATMappingBehavior>(natBehavior_.get());
  // Before the shareable displays are known, the desktop's own count stands in.
  const std::size_t displays =
      !displays_.get().empty() ? displays_.get().size() : (screenCount_ ? screenCount_() : 0);
  snapshot.displayCount = static_cast<std::int64_t>(
      std::min<std::size_t>(displays, static_cast<std::size_t>(PresenceSnapshot::maxDisplayCount)));
  // The fallback picture is never published; neither is one past the record's limits.
  if (const auto& thumbnail = currentWallpaperThumbnail_.get();
      thumbnail && !thumbnail->isFallback && thumbnail->rawByteCount >= 1 &&
      thumbnail->rawByteCount <= PresenceSnapshot::maxThumbnailBytes &&
      thumbnail->base64.size() <= PresenceSnapshot::maxThumbnailBase64Length) {
    snapshot.wallpaperHash = thumbnail->hash;
    snapshot.wallpaperThumbnailBase64 = thumbnail->base64;
  }
  return snapshot;
}

void HostModel::publishPresence(HostAvailabilityState state, bool force) {
  presenceRefreshTimer_.cancel();
  // Never announced online without a ready listener.
  if (state == HostAvailabilityState::online && trustedListener_->phase() != TrustedListener::Phase::ready)
    return;
  if (!presencePublisher_) {
    assign(presenceState_, HostPresenceState::disabled());
    return;
  }
  const auto url = signalingURL();
  const auto& master = presenceMasterSecret_.get();
  if (isServing_.get() && !devices_.get().empty() && url && master && master->size() == 32) {
    // Any state goes out over the open connection: a listener restart says
    // offline there and online again once ready, without a new connection.
    auto snapshot = makePresenceSnapshot(state);
    // Published when what the record says changed, not on every call that might have changed it.
    auto key = withoutTime(snapshot);
    const bool running = std::holds_alternative<HostPresenceState::Connected>(presenceState_.get().value) ||
                         std::holds_alternative<HostPresenceState::Connecting>(presenceState_.get().value) ||
                         std::holds_alternative<HostPresenceState::Reconnecting>(presenceState_.get().value);
    if (!force && running && lastPresenceRecord_ == key && lastPresenceDevices_ == devices_.get()) return;
    lastPresenceRecord_ = std::move(key);
    lastPresenceDevices_ = devices_.get();
    presencePublisher_->update(*url, *master, hostID_.get(), devices_.get(), snapshot, force);
    return;
  }
  stopPresence(HostAvailabilityState::offline);
}

void HostModel::refreshPresence() {
  if (suppressAddressPresenceRefresh_.get() || !isServing_.get() || devices_.get().empty()) return;
  publishPresence(HostAvailabilityState::online);
}

// An address typed in the diagnostics field changes once per key stroke: the
// record follows only once the text has rested, so devices never see a
// half-typed address.
void HostModel::schedulePresenceRefresh() {
  presenceRefreshTimer_.cancel();
  presenceRefreshTimer_ = queue_.postAfter(core::seconds(presenceRefreshDelaySeconds),
                                           weakTask([](HostModel& model) { model.refreshPresence(); }));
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
