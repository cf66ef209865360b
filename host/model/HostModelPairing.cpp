// Pairing: the one-time invitation, the owner's approval or rejection, and
// the removal of a registered device. The invitation's own rules live in
// PairingCoordinator; the model keeps what the views see and the peers.
#include <algorithm>

#include "core/json/JsonObject.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

// A name of up to 60 characters can be longer in bytes than a device accepts
// in an invitation (Korean takes three bytes a character): the invitation
// carries the longest whole-character start that fits.
std::string invitationHostName(const std::string& name) {
  if (name.size() <= core::PairingInvite::maximumHostNameBytes) return name;
  std::size_t end = core::PairingInvite::maximumHostNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

PairingHostFacts HostModel::pairingFacts() const {
  PairingHostFacts facts;
  facts.hostID = hostID_.get();
  facts.hostName = invitationHostName(hostName_.get());
  facts.address = address_.get();
  facts.port = port_.get();
  facts.externalEndpoint = externalEndpoint_.get();
  facts.automaticExternalEndpoint = automaticExternalEndpoint_.get();
  facts.directEndpointState = currentDirectEndpointState();
  facts.signalingURL = signalingURL();
  facts.presenceSecret = presenceSecret();
  return facts;
}

void HostModel::beginPairing() {
  assign(error_, std::optional<std::string>());
  if (!core::ConnectionEndpoint::isValidHost(address_.get())) {
    assign(error_, std::optional<std::string>(HostTexts::pairingAddressError));
    return;
  }
  if (!isServing_.get()) startServing(true);
  if (!isServing_.get()) return;
  cancelPairing();

  std::weak_ptr<HostModel> weak = weak_from_this();
  PairingCoordinator::Events events;
  events.ready = [weak](std::uint16_t port) {
    if (auto self = weak.lock()) self->publishInvitation(port);
  };
  events.failed = [weak] {
    if (auto self = weak.lock()) {
      self->assign(self->error_, std::optional<std::string>(PairingCoordinator::listenerFailedText));
      self->cancelPairing();
    }
  };
  events.connection = [weak](IncomingConnection connection) {
    if (auto self = weak.lock()) {
      self->acceptPairingConnection(std::move(connection));
    } else if (connection.channel) {
      connection.channel->close();
    }
  };
  events.expired = [weak] {
    if (auto self = weak.lock()) self->cancelPairing();
  };
  if (auto failure = pairing_->open(std::move(events))) assign(error_, std::optional<std::string>(*failure));
}

void HostModel::publishInvitation(std::uint16_t port) {
  auto record = pairing_->invite(pairingFacts(), port);
  auto link = record.pairingLink();
  assign(invite_, std::optional<core::PairingInvite>(std::move(record)));
  assign(inviteText_, link ? std::optional<std::string>(std::move(*link)) : std::optional<std::string>());
}

void HostModel::acceptPairingConnection(IncomingConnection connection) {
  // One device at a time: while one is connected or waits for the owner,
  // nobody else gets as far as a challenge.
  const auto& peers = peers_.get();
  const bool invitationPeer =
      std::any_of(peers.begin(), peers.end(), [](const auto& entry) { return entry.second.invitation; });
  if (pending_.get() || invitationPeer) {
    if (connection.channel) connection.channel->close();
    return;
  }
  acceptConnection(std::move(connection), true);
}

bool HostModel::isRegisteringDevice() const {
  if (!invite_.get()) return false;
  const auto& peers = peers_.get();
  return std::any_of(peers.begin(), peers.end(),
                     [](const auto& entry) { return entry.second.invitation && entry.second.offered; });
}

void HostModel::cancelPairing() {
  if (pairing_) pairing_->close();
  assign(invite_, std::optional<core::PairingInvite>());
  assign(inviteText_, std::optional<std::string>());
  assign(pendingName_, std::optional<std::string>());
  assign(pendingModelLabel_, std::optional<std::string>());
  assign(pending_, std::optional<core::Uuid>());
  // The invitation is already gone, so removing its peer reports no failed registration.
  std::vector<core::Uuid> invitationPeers;
  for (const auto& [id, peer] : peers_.get()) {
    if (peer.invitation) invitationPeers.push_back(id);
  }
  for (const auto& id : invitationPeers) {
    if (const auto* peer = findPeer(id); peer && peer->channel) {
      auto channel = peer->channel;
      channel->close();
    }
    removePeer(id);
  }
}

void HostModel::approvePendingDevice() {
  const auto pendingID = pending_.get();
  auto* peer = pendingID ? findPeer(*pendingID) : nullptr;
  if (!peer || !invite_.get() || !pairing_->isValid()) return cancelPairing();
  auto approval = pairing_->approve(peer->name, peer->modelName, peer->modelIdentifier, pairingFacts());
  if (!approval) {
    assign(error_, std::optional<std::string>(approval.error().message()));
    return cancelPairing();
  }
  peer->offered = approval->device;
  peers_.mutate([](auto&) {}, notify_);
  auto channel = peer->channel;
  channel->sendMessage(approval->approved);
  // The QR code goes; the invitation, its listener and timer stay until the
  // device confirms, keeping every other device out meanwhile.
  assign(pendingName_, std::optional<std::string>());
  assign(pendingModelLabel_, std::optional<std::string>());
  assign(pending_, std::optional<core::Uuid>());
  assign(inviteText_, std::optional<std::string>());
}

void HostModel::completePairing(const core::Uuid& peerID) {
  auto* peer = findPeer(peerID);
  if (!peer || !peer->offered) return;
  const auto& invite = invite_.get();
  if (!invite || !pairing_->isValid() || !peer->credentialID || *peer->credentialID != invite->credentialID) {
    return cancelPairing();
  }
  // Without the stored list in memory, saving would replace every registered
  // device with this one.
  if (!storageReady_.get()) {
    assign(error_, std::optional<std::string>(HostTexts::unfinishedPairingError));
    return cancelPairing();
  }
  auto devices = devices_.get();
  devices.push_back(*peer->offered);
  if (auto failure = saveDeviceList(devices)) {
    assign(error_, std::optional<std::string>(*failure));
    return cancelPairing();
  }
  assign(devices_, std::move(devices));
  // Cleared first, so that closing this peer is not taken for a failed registration.
  peer->offered.reset();
  peers_.mutate([](auto&) {}, notify_);
  cancelPairing();
  restartNetworkServices();
  assign(status_, std::string(HostTexts::pairedStatus));
}

std::optional<std::string> HostModel::saveDeviceList(const std::vector<core::TrustedDevice>& devices) {
  try {
    if (!store_.saveDevices) return core::ConnectError::storage(core::SecretStore::notAvailable).message();
    store_.saveDevices(devices);
    return std::nullopt;
  } catch (const core::ConnectError& failure) {
    return failure.message();
  } catch (const core::JsonError&) {
    return core::ConnectError::invalidMessage().message();
  } catch (const std::exception&) {
    return core::ConnectError::storage(core::SecretStore::notAvailable).message();
  }
}

void HostModel::removeDevice(const core::Uuid& id) {
  if (!storageReady_.get()) {
    assign(error_, std::optional<std::string>(HostTexts::removalStorageNotReadyError));
    return;
  }
  const bool wasServing = isServing_.get();
  // Every way in closes at once; presence is dealt with below.
  stop(false, std::nullopt, false);
  std::vector<core::TrustedDevice> remaining;
  std::copy_if(devices_.get().begin(), devices_.get().end(), std::back_inserter(remaining),
               [&](const auto& device) { return device.id != id; });
  if (auto failure = saveDeviceList(remaining)) {
    stopPresence(HostAvailabilityState::offline);
    assign(error_, std::optional<std::string>(std::string(HostTexts::removalSaveFailedPrefix) + *failure));
    return;
  }
  assign(devices_, std::move(remaining));

  // A new presence key sealed only for the devices that remain.
  const auto url = signalingURL();
  const auto& master = presenceMasterSecret_.get();
  if (presencePublisher_ && url && master && master->size() == 32) {
    presencePublisher_->rotateKey(*url, *master, hostID_.get(), devices_.get(),
                                  makePresenceSnapshot(HostAvailabilityState::offline),
                                  !wasServing || devices_.get().empty());
  } else {
    stopPresence(HostAvailabilityState::offline);
  }
  if (wasServing && !isServing_.get()) start();
}

}  // namespace kestrune
