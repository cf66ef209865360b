// The owner's settings and the routines that apply them to a running session.
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"

namespace kestrune {

namespace {

// Applies the owner's choices and brings a running session into line with them. The setters assign
// the new value first, because the routines and state messages that follow read the member. Those
// look up the session holder through sessionPeer, so with no session a choice is still kept and
// there is simply nobody to tell. The sound, curtain and control routines here are also used when
// a session ends or a device changes its options, so they work from the current state and can be
// called repeatedly. A missing settings store is skipped.
void write(SettingsStore* settings, const char* key, bool value) {
  if (settings) settings->setBool(key, value);
}

}  // namespace

// Gives null both without a session and when the active ID has no entry left. The pointer leads
// into peers_ itself, so it must not be kept once that peer may have been removed.
const HostPeer* HostModel::sessionPeer() const {
  if (!active_.get()) return nullptr;
  const auto it = peers_.get().find(*active_.get());
  return it == peers_.get().end() ? nullptr : &it->second;
}

// Reuses the const lookup. A change made through this pointer alone passes by notify_, so it
// belongs inside peers_.mutate, as in setAllowSystemAudio.
HostPeer* HostModel::sessionPeer() {
  return const_cast<HostPeer*>(std::as_const(*this).sessionPeer());
}

void HostModel::setAllowControl(bool value) {
  // Read before the assignment, since applyControlChange must tell a real withdrawal from a
  // repeated "off".
  const bool old = allowControl_.get();
  assign(allowControl_, value);
  write(settings_.get(), HostSettingsKeys::allowControl, value);
  applyControlChange(old, value);
}

void HostModel::setAllowClipboard(bool value) {
  assign(allowClipboard_, value);
  write(settings_.get(), HostSettingsKeys::allowClipboard, value);
  // An empty request ID marks this as news from the host, not the answer to a device's request.
  sendSessionOptions(std::nullopt);
}

void HostModel::setAllowSystemAudio(bool value) {
  assign(allowSystemAudio_, value);
  // Only sound forwarding may ask for sound: without it no recording waits.
  if (capture_) capture_->keepSoundReady(value);
  if (!value && audioIsolator_) audioIsolator_->restore();
  auto* peer = sessionPeer();
  if (!peer) return;
  // Switching sound off also withdraws the device's wish, and switching it on does not bring that
  // back. After off and on again the device is told audioAllowed true but audioEnabled false,
  // until it asks anew.
  if (!value) {
    peers_.mutate([&](auto&) { peer->wantsAudio = false; }, notify_);
  }
  applySpeakerMute();
  if (media_.requestedDisplay && media_.latestRequestedViewport) replanMedia();
  sendSessionOptions(std::nullopt);
}

void HostModel::setMuteSpeakerDuringAudio(bool value) {
  assign(muteSpeakerDuringAudio_, value);
  write(settings_.get(), HostSettingsKeys::muteSpeakerDuringAudio, value);
  applySpeakerMute();
}

void HostModel::setAllowCurtain(bool value) {
  assign(allowCurtain_, value);
  write(settings_.get(), HostSettingsKeys::allowCurtain, value);
  if (value) {
    // Only tells the device that the curtain is available; it does not raise it.
    sendCurtainState();
  } else {
    deactivateCurtain(true);
  }
  sendSessionOptions(std::nullopt);
}

void HostModel::setAutoExternalEnabled(bool value) {
  assign(autoExternalEnabled_, value);
  write(settings_.get(), HostSettingsKeys::autoExternalEnabled, value);
  updateAutomaticPortMapping();
}

void HostModel::setKeepAwake(bool value) {
  assign(keepAwake_, value);
  write(settings_.get(), HostSettingsKeys::keepAwake, value);
  if (value) {
    beginKeepAwakeActivity();
  } else {
    endKeepAwakeActivity();
  }
}

void HostModel::setAddress(std::string value) {
  const auto previous = address_.get();
  assign(address_, std::move(value));
  updateCandidateSnapshot();
  // An unchanged address schedules nothing, and handleWake suppresses the refresh because it
  // publishes by itself.
  if (address_.get() != previous && !suppressAddressPresenceRefresh_.get() && isServing_.get() &&
      !devices_.get().empty()) {
    schedulePresenceRefresh();
  }
}

void HostModel::updateCandidateSnapshot() {
  const auto& automatic = automaticExternalEndpoint_.get();
  // Both addresses change under one lock, so a reader holding it does not see a new local address
  // beside an old external one.
  std::lock_guard lock(candidateSnapshot_->lock);
  candidateSnapshot_->lan = address_.get();
  candidateSnapshot_->autoIP = automatic ? std::optional<std::string>(automatic->host) : std::nullopt;
}

// Raising the epoch from 4 to 5 makes handleInput drop input still marked 4 from devices with
// session features. The control state sent at the end tells the device the new number.
void HostModel::applyControlChange(bool oldValue, bool newValue) {
  // The epoch always moves, so input sent under the earlier permission is refused.
  inputEpoch_.mutate([](std::uint32_t& epoch) { ++epoch; }, notify_);
  if (!newValue) {
    if (oldValue) assign(legacyInputWasRevoked_, true);
    if (input_) input_->releaseAll();
    sendControlState();
    return;
  }
  // A device without session features sends no epoch, so its input from before the withdrawal
  // could not be told from new input. Giving control back therefore ends such a session instead of
  // resuming it.
  if (legacyInputWasRevoked_.get()) {
    if (const auto* peer = sessionPeer(); peer && !peer->supportsSessionFeatures) endSession();
  }
  sendControlState();
}

void HostModel::sendControlState() {
  const auto* peer = sessionPeer();
  if (!peer || !peer->authenticated || !peer->channel) return;
  core::Message message;
  message.kind = core::MessageKind::controlState;
  message.canControl = allowControl_.get() && controlAllowed_.get();
  message.inputEpoch = inputEpoch_.get();
  peer->channel->sendMessage(message);
}

void HostModel::sendSessionOptions(const std::optional<std::string>& requestID) {
  const auto* peer = sessionPeer();
  if (!peer || !peer->authenticated || !peer->supportsSessionFeatures || !peer->channel) return;
  core::Message message;
  message.kind = core::MessageKind::sessionState;
  message.requestID = requestID;
  message.preferences = peer->preferences;
  message.audioAllowed = allowSystemAudio_.get();
  message.audioEnabled = allowSystemAudio_.get() && peer->wantsAudio;
  // Optional fields are filled only for a device that supports the feature; otherwise they stay
  // unset.
  if (peer->supportsAudioAACELD) message.audioCodec = core::AudioCodec::aacELD;
  message.clipboardAllowed = allowClipboard_.get();
  if (peer->supportsCurtain) {
    message.curtainAllowed = curtainAllowed();
    message.curtainEnabled = curtainEnabled_.get();
  }
  peer->channel->sendMessage(message);
}

bool HostModel::wantsSpeakerMute() const {
  const auto* peer = sessionPeer();
  return audioIsolator_ && muteSpeakerDuringAudio_.get() && allowSystemAudio_.get() && peer &&
         peer->authenticated && peer->supportsSessionFeatures && peer->wantsAudio;
}

// There are three outcomes. Mute wanted and media ready: the speakers are muted, then the sound is
// let go. Wanted but not ready: the speakers are restored and the sound stays held. Not wanted:
// the speakers are restored and the sound is let go.
void HostModel::applySpeakerMute() {
  if (!audioIsolator_) return;
  const bool wantsMute = wantsSpeakerMute();
  if (wantsMute && media_.mediaReady) {
    // The run's sound was held for this: the speakers are switched (or
    // refused) before it records its first moment.
    audioIsolator_->muteForSession([weak = weak_from_this()](bool) {
      auto self = weak.lock();
      if (self && self->capture_) self->capture_->holdSound(false);
    });
  } else {
    audioIsolator_->restore();
    // Still wanted, the mute comes once the stream is announced and lets
    // the sound go then.
    if (!wantsMute && capture_) capture_->holdSound(false);
  }
}

void HostModel::deactivateCurtain(bool notify) {
  // Read before the lines below clear both signs. Only a curtain that was up has windows to take
  // off the capture's exclusion list.
  const bool wasUp = curtainEnabled_.get() || (curtainController_ && curtainController_->isActive());
  if (curtainController_) curtainController_->deactivate(false);
  assign(curtainEnabled_, false);
  if (wasUp && capture_) {
    queue_.post(weakTask([](HostModel& model) {
      if (model.capture_) model.capture_->updateExcludedWindows({}, [] {});
    }));
  }
  if (notify) sendCurtainState();
}

void HostModel::sendCurtainState() {
  const auto* peer = sessionPeer();
  if (!peer || !peer->authenticated || !peer->supportsCurtain || !peer->channel) return;
  core::Message message;
  message.kind = core::MessageKind::curtainState;
  message.curtainAllowed = curtainAllowed();
  message.curtainEnabled = curtainEnabled_.get();
  peer->channel->sendMessage(message);
}

}  // namespace kestrune
