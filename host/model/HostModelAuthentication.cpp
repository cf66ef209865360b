// Login on a fresh channel and the start of a session.
#include <algorithm>

#include "core/base/Date.hpp"
#include "core/channel/Authentication.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "core/trust/DeviceModelCatalog.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

using Catalog = core::DeviceModelCatalog;

// Takes a peer from its authenticate message to a running session. authenticate checks the proof
// against the channel's challenge and binding, then branches: a peer with an invitation is parked
// in pending_ until the owner decides, while a registered device becomes active_ and has its
// session start posted to the queue. startSession waits for a display refresh before it sends the
// ready message, because that message carries the display list. The feature flags that
// applySessionFeatures stores on the peer decide what makeReady echoes and what the session sends
// next, so they must be set before the session starts.
struct ModelDescription {
  std::optional<std::string> name;
  std::optional<std::string> identifier;
};

// Name and identifier are sanitized separately, so one can be missing while the other is kept.
ModelDescription describeModel(const core::Message& message) {
  ModelDescription model;
  model.name = Catalog::sanitizedName(message.deviceModelName);
  model.identifier = Catalog::sanitizedIdentifier(message.deviceModelIdentifier);
  // A model name that was sent but unusable is not replaced by a guess.
  if (!model.name && !message.deviceModelName && model.identifier) {
    model.name = Catalog::marketingName(*model.identifier, std::nullopt);
  }
  return model;
}

// The device's own name wins only when the catalog prefers it; otherwise the label is built from
// the model, with the name handed over as third argument.
std::string displayName(const std::string& name, const std::optional<std::string>& modelName,
                        const std::optional<std::string>& modelIdentifier) {
  if (Catalog::prefersDeviceName(name, modelName, modelIdentifier)) return name;
  return Catalog::modelLabel(modelName, modelIdentifier, name);
}

bool contains(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

// Every flag is assigned outright, so nothing survives from an earlier list. The flags combined
// with session need sessionV2 as well: a list holding hevcV1 but not sessionV2 leaves supportsHEVC
// false.
void applySessionFeatures(HostPeer& peer, const std::vector<std::string>& capabilities) {
  using Features = core::SessionFeatures;
  const bool session = contains(capabilities, Features::sessionV2);
  peer.supportsSessionFeatures = session;
  // Not combined with session here; makeReady echoes it only inside its session block.
  peer.supportsAdaptiveVideo = Features::supportsAdaptiveVideo(capabilities);
  peer.supportsDirectConnection = contains(capabilities, Features::directConnectV1);
  peer.supportsHostInfo = contains(capabilities, Features::hostInfoV1);
  peer.supportsWallpaperThumbnail = contains(capabilities, Features::wallpaperThumbnailV1);
  peer.supportsHEVC = session && contains(capabilities, Features::hevcV1);
  peer.supportsHEVC444 = session && contains(capabilities, Features::hevc444V1);
  peer.supportsAudioAACELD = session && contains(capabilities, Features::audioAACELDV1);
  peer.supportsIMESync = session && contains(capabilities, Features::imeSyncV1);
  peer.supportsCurtain = session && contains(capabilities, Features::curtainV1);
  peer.supportsPencil = session && contains(capabilities, Features::pencilV1);
  peer.supportsP2PUDP = session && contains(capabilities, Features::p2pUDPV1);
}

}  // namespace

void HostModel::authenticate(const core::Message& message, const core::Uuid& peerID) {
  auto* peer = findPeer(peerID);
  if (!peer) return;
  const auto refuse = [&] { closePeer(peerID); };
  // The deadline itself is already too late, since the test is >=. A peer that is already
  // authenticated or has no challenge left is closed, not ignored.
  if (peer->authenticated || !peer->challenge || queue_.now() >= peer->deadline) return refuse();
  // A missing list is accepted and later read as empty; only a list that is too long or holds an
  // invalid token is refused.
  if (message.capabilities && (message.capabilities->size() > maximumCapabilities ||
                               !isValidCapabilityToken(*message.capabilities))) {
    return refuse();
  }
  if (!message.credentialID || !message.proof) return refuse();
  // The binding goes into the digest together with the challenge, so a proof made for another
  // channel does not verify here.
  const auto binding = peer->channel->binding();
  if (!binding) return refuse();
  const auto& credentialID = *message.credentialID;
  if (peer->expectedCredentialID && *peer->expectedCredentialID != credentialID) return refuse();

  // Stays empty for an unknown credential, which is then refused by the same test as a wrong
  // proof.
  std::optional<core::Bytes> secret;
  if (peer->invitation) {
    // The invitation's own credential only, and only before its expiry.
    secret = pairing_->secretFor(credentialID);
  } else {
    const auto& devices = devices_.get();
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const auto& device) { return device.id == credentialID; });
    if (it != devices.end()) secret = it->secret;
  }
  const auto digest = core::Authentication::digest(*peer->challenge, *binding);
  if (!secret || !core::Authentication::verifyProof(*secret, digest, credentialID, *message.proof)) {
    return refuse();
  }
  // One proof per challenge: a second authenticate on this channel is refused.
  peer->challenge.reset();
  // Must be set before the branch: admitRegisteredDevice dereferences it to find the device.
  peer->credentialID = credentialID;
  if (peer->invitation) {
    admitInvitationDevice(message, peerID);
  } else {
    admitRegisteredDevice(message, peerID);
  }
}

// Ends with the peer waiting, not authenticated: neither authenticated nor active_ is touched
// here. The pointer is used unchecked because authenticate has just found the same peer.
void HostModel::admitInvitationDevice(const core::Message& message, const core::Uuid& peerID) {
  auto* peer = findPeer(peerID);
  const auto name = Catalog::sanitizedName(message.name);
  // One peer at a time can wait for the owner; a second one, or one without a usable name, is
  // closed.
  if (!name || pending_.get()) return closePeer(peerID);
  const auto model = describeModel(message);
  peer->name = *name;
  peer->modelName = model.name;
  peer->modelIdentifier = model.identifier;
  // The fields were written through the pointer, so the mutation itself is empty and serves to
  // pass notify_ along.
  peers_.mutate([](auto&) {}, notify_);
  assign(pending_, std::optional<core::Uuid>(peerID));
  if (model.name || model.identifier) {
    const auto label = Catalog::modelLabel(model.name, model.identifier, *name);
    assign(pendingModelLabel_, std::optional<std::string>(label));
    assign(pendingName_,
           std::optional<std::string>(
               Catalog::prefersDeviceName(*name, model.name, model.identifier) ? *name : label));
  } else {
    // Clears a label that an earlier waiting device may have left behind.
    assign(pendingModelLabel_, std::optional<std::string>());
    assign(pendingName_, std::optional<std::string>(*name));
  }
  // The owner decides next; the peer's deadline still bounds the wait.
}

void HostModel::admitRegisteredDevice(const core::Message& message, const core::Uuid& peerID) {
  auto* peer = findPeer(peerID);
  // One session at a time: the newcomer is told why before its channel is closed, and the running
  // session is left alone.
  if (active_.get()) {
    core::Message rejected(core::MessageKind::rejected);
    rejected.text = HostTexts::busyText;
    peer->channel->sendMessage(rejected);
    return closePeer(peerID);
  }
  // Works on a copy that is assigned back as a whole, so the observed list changes in one step.
  auto devices = devices_.get();
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& device) { return device.id == *peer->credentialID; });
  if (it == devices.end()) return closePeer(peerID);
  const auto model = describeModel(message);
  it->lastConnectedAt = core::Date::now();
  // Only values that were sent replace stored ones; a message without an identifier keeps the one
  // on record.
  if (model.name) it->modelName = model.name;
  if (model.identifier) it->modelIdentifier = model.identifier;
  // Copied before the list is moved away, after which the iterator must no longer be used for this
  // record.
  const auto device = *it;
  assign(devices_, std::move(devices));
  // If loading failed, the list in memory is not what storage holds, so it is not written back.
  if (storageReady_.get() && store_.saveDevices) {
    // The session starts with the refreshed record in memory whatever storage says.
    try {
      store_.saveDevices(devices_.get());
    } catch (...) {
    }
  }

  peer->authenticated = true;
  applySessionFeatures(*peer, message.capabilities.value_or(std::vector<std::string>{}));
  // The name comes from the stored record, not from the one in this message.
  peer->name = displayName(device.name, device.modelName, device.modelIdentifier);
  peer->modelName = device.modelName;
  peer->modelIdentifier = device.modelIdentifier;
  peers_.mutate([](auto&) {}, notify_);

  assign(active_, std::optional<core::Uuid>(peerID));
  assign(activeDeviceID_, std::optional<core::Uuid>(device.id));
  assign(activeName_, std::optional<std::string>(peer->name));
  assign(activeRoute_, std::optional<core::ConnectionRoute>(peer->route));
  // Runs after this handler has returned. By then the peer may be gone, which is why startSession
  // looks it up again.
  queue_.post(weakTask([peerID](HostModel& model) { model.startSession(peerID); }));
}

void HostModel::startSession(const core::Uuid& peerID) {
  if (!findPeer(peerID)) return;
  refreshDisplays([weak = weak_from_this(), peerID] {
    auto self = weak.lock();
    // The refresh finishes later, so the model may be gone or another peer may be active by now.
    if (!self || self->active_.get() != peerID) return;
    auto* peer = self->findPeer(peerID);
    if (!peer) return;
    auto channel = peer->channel;
    channel->sendMessage(self->makeReady(*peer));

    if (peer->supportsHostInfo && self->macInfo_) {
      if (auto info = self->macInfo_(); info && info->isValid()) {
        core::Message message(core::MessageKind::macInfo);
        message.hostID = self->hostID_.get();
        message.macInfo = std::move(*info);
        channel->sendMessage(message);
      }
    }
    if (peer->supportsIMESync && self->inputSourceController_) {
      self->inputSourceController_->startObserving();
      // The controller is tested again after startObserving. A current snapshot is sent at once,
      // without waiting for the change callback.
      if (self->inputSourceController_) {
        if (auto snapshot = self->inputSourceController_->current()) self->sendInputSourceState(*snapshot);
      }
    }
    // Sending can lead to the peer being removed, so the earlier pointer is not reused.
    peer = self->findPeer(peerID);
    if (!peer) return;
    peer->directReadySent = true;
    self->assign(self->status_, peer->name + HostTexts::connectedSuffix);
    if (peer->supportsWallpaperThumbnail) self->startWallpaperTask(peerID);
  });
}

core::Message HostModel::makeReady(const Peer& peer) const {
  using Features = core::SessionFeatures;
  core::Message ready(core::MessageKind::ready);
  ready.displays = displays_.get();
  ready.canControl = allowControl_.get() && controlAllowed_.get();
  ready.inputEpoch = inputEpoch_.get();
  ready.hostID = hostID_.get();
  ready.signalingURL = signalingURL();
  ready.presenceSecret = presenceSecret();

  std::vector<std::string> capabilities;
  // Only what the client announced goes back. A client with directConnectV1 alone gets that one
  // token, and the session block below is skipped.
  auto echo = [&](bool flag, std::string_view token) {
    if (flag) capabilities.emplace_back(token);
  };
  echo(peer.supportsDirectConnection, Features::directConnectV1);
  echo(peer.supportsSessionFeatures, Features::sessionV2);
  if (peer.supportsSessionFeatures) {
    echo(peer.supportsAdaptiveVideo, Features::adaptiveVideoV1);
    echo(peer.supportsHEVC, Features::hevcV1);
    echo(peer.supportsHEVC444, Features::hevc444V1);
    echo(peer.supportsAudioAACELD, Features::audioAACELDV1);
    echo(peer.supportsIMESync, Features::imeSyncV1);
    echo(peer.supportsCurtain, Features::curtainV1);
    echo(peer.supportsPencil, Features::pencilV1);
    echo(peer.supportsP2PUDP, Features::p2pUDPV1);
  }
  echo(peer.supportsWallpaperThumbnail, Features::wallpaperThumbnailV1);
  // Left unset rather than sent as an empty list.
  if (!capabilities.empty()) ready.capabilities = std::move(capabilities);

  if (peer.supportsDirectConnection) ready.directEndpointState = currentDirectEndpointState();
  if (peer.supportsSessionFeatures) {
    ready.audioAllowed = allowSystemAudio_.get();
    ready.clipboardAllowed = allowClipboard_.get();
  }
  if (peer.supportsAudioAACELD) ready.audioCodec = core::AudioCodec::aacELD;
  if (peer.supportsCurtain) {
    ready.curtainAllowed = curtainAllowed();
    ready.curtainEnabled = curtainEnabled_.get();
  }
  return ready;
}

// Without a published state the client still gets the current generation and revision, so it can
// tell which state this answer belongs to.
core::DirectEndpointState HostModel::currentDirectEndpointState() const {
  if (directState_.get()) return *directState_.get();
  core::DirectEndpointState state;
  state.generation = directGeneration_;
  state.revision = directRevision_.get();
  return state;
}

}  // namespace kestrune
