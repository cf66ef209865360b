// Serving: start and stop, the trusted listener and its callbacks, the end of
// a session, and the system events that stop or refresh serving.

#include "core/base/Utf8Text.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "host/serving/AdvertisedListener.hpp"

namespace kestrune {

// Opens and closes the host for its paired devices, and clears up when a session ends. Control
// runs from startServing through start to restartNetworkServices, then waits for the trusted
// listener's callbacks, which bring port mapping, signaling and presence up or down. stop undoes
// this and calls endSession if a session is active. isServing_ has to be true before
// restartNetworkServices runs, because that method and makeTrustedListener both give up without
// it. Callbacks hold the model weakly, and long work carries a Task object whose cancelled flag
// tells a late result that it has been replaced.
void HostModel::startServing(bool explicitStart) {
  if (!storageReady_.get()) {
    assign(error_, std::optional<std::string>(HostTexts::storageNotReadyError));
    return;
  }
  if (explicitStart && settings_) settings_->setBool(HostSettingsKeys::explicitlyStopped, false);
  if (!isServing_.get()) start();
}

void HostModel::start() {
  assign(isServing_, true);
  assign(error_, std::optional<std::string>());
  // With no device restartNetworkServices opens nothing, so the status says that a device is
  // awaited instead of promising an opening port.
  assign(status_,
         std::string(devices_.get().empty() ? HostTexts::statusAwaitingDevice : HostTexts::statusOpening));
  refreshWallpaper();
  restartNetworkServices();
  queue_.post(weakTask([](HostModel& model) { model.refreshDisplays(); }));
}

// Closes everything first and reopens only while serving with at least one device. Called after
// the last device is gone, it therefore just leaves the port, the mapping and signaling down.
void HostModel::restartNetworkServices() {
  // Has to be read before the stop on the next line, which may change the phase.
  const bool wasReady = trustedListener_->phase() == TrustedListener::Phase::ready;
  trustedListener_->stop(false);
  stopPortMapping();
  stopP2PSignaling();
  if (!isServing_.get() || devices_.get().empty()) return;
  // listenerReady is what reports the host online, so a listener that had got that far is reported
  // offline for the length of the restart.
  if (wasReady) publishPresence(HostAvailabilityState::offline);
  std::weak_ptr<HostModel> weak = weak_from_this();
  trustedListener_->start(
      [weak]() -> core::Expected<std::shared_ptr<NetworkListener>, std::string> {
        auto self = weak.lock();
        if (!self) return core::Unexpected{std::string("cancelled")};
        return self->makeTrustedListener();
      },
      [weak](IncomingConnection connection) {
        auto self = weak.lock();
        if (self && self->isServing_.get()) {
          self->acceptConnection(std::move(connection), false);
        } else if (connection.channel) {
          // The model is gone or has stopped serving, so nobody will take this connection and it
          // is closed here.
          connection.channel->close();
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->listenerReady();
      },
      [weak] {
        if (auto self = weak.lock()) self->listenerWaiting();
      },
      [weak] {
        if (auto self = weak.lock()) self->listenerFailed();
      });
}

// Works from the state at the moment the listener asks for it, not from when the start was
// requested. Serving may have stopped or the last device may have gone in between, so both are
// checked again, and port 0 is refused as well.
core::Expected<std::shared_ptr<NetworkListener>, std::string> HostModel::makeTrustedListener() {
  if (!isServing_.get() || devices_.get().empty() || port_.get() == 0) {
    return core::Unexpected{std::string("cancelled")};
  }
  if (!makeListener_) return core::Unexpected{std::string("no listener")};
  std::map<core::Uuid, core::Bytes> keys;
  // emplace keeps the first entry, so if two devices shared an ID the later secret would be
  // ignored.
  for (const auto& device : devices_.get()) keys.emplace(device.id, device.secret);
  auto made = makeListener_(keys, port_.get(), loopbackOnly_);
  if (!made) return made;
  // Without an advertiser the plain listener is used as it is; it only goes unadvertised.
  if (!advertiser_) return made;
  std::shared_ptr<NetworkListener> advertised = AdvertisedListener::make(
      std::move(*made), advertiser_, bonjourInstancePrefix + core::lowercased(hostID_.get().uuidString()),
      bonjourServiceType);
  return advertised;
}

// Runs once the port is open. A status belonging to an active session is left alone, so a listener
// restart does not overwrite it.
void HostModel::listenerReady() {
  if (!hasActiveSession()) assign(status_, std::string(HostTexts::statusReady));
  updateAutomaticPortMapping();
  startP2PSignaling();
  publishPresence(HostAvailabilityState::online);
}

// Waiting is not a failure: isServing_ stays true and the listener is not stopped, so a later
// listenerReady can bring back the mapping, signaling and presence taken down here.
void HostModel::listenerWaiting() {
  if (!hasActiveSession()) assign(status_, std::string(HostTexts::statusWaitingForNetwork));
  stopPortMapping();
  stopP2PSignaling();
  stopPresence(HostAvailabilityState::offline);
}

void HostModel::listenerFailed() {
  assign(error_, std::optional<std::string>("연결 포트를 열 수 없습니다. 다른 앱이 포트 " +
                                            std::to_string(port_.get()) + "를 사용하는지 확인하세요."));
  // The last argument keeps stop from stopping the listener that is just reporting its failure,
  // and selects the failure status. The error set above survives, as stop does not touch error_.
  stop(false, HostAvailabilityState::offline, true);
  // Has to follow stop, which puts the general stopped notice in the same place.
  if (tailscale_) tailscale_->setActionMessage(error_.get());
}

void HostModel::stopPresence(HostAvailabilityState state) {
  lastPresenceRecord_.reset();
  if (presencePublisher_) {
    presencePublisher_->stop(makePresenceSnapshot(state));
  } else {
    // With no publisher there is no final record to send, so the state changes at once.
    assign(presenceState_, HostPresenceState::disabled());
  }
}

bool HostModel::isPublishingFinalPresence() const {
  return presencePublisher_ && presencePublisher_->isSendingFinalRecord();
}

bool HostModel::isReleasingPortMapping() const {
  return mapper_ && mapper_->isReleasing();
}

// An empty presence sends no final record. Only an explicit stop writes the stored flag, so a stop
// caused by a failure or by quitting leaves the owner's last choice in place.
void HostModel::stop(bool explicitStop, std::optional<HostAvailabilityState> presence, bool listenerFailed) {
  if (auto id = core::Uuid::random()) assign(externalEnableGeneration_, *id);
  if (externalEnableTask_) {
    externalEnableTask_->cancelled = true;
    externalEnableTask_.reset();
  }
  if (tailscale_) {
    tailscale_->cancel();
    tailscale_->setActionMessage(std::string(HostTexts::stoppedNotice));
  }
  if (explicitStop && settings_) settings_->setBool(HostSettingsKeys::explicitlyStopped, true);
  // Cleared before the listener is stopped: a connection arriving from here on is closed by the
  // accept callback.
  assign(isServing_, false);
  if (!listenerFailed) trustedListener_->stop(false);
  stopP2PSignaling();
  if (presence) stopPresence(*presence);
  // Whatever follows a stop (a restart, a key rotation) publishes afresh.
  lastPresenceRecord_.reset();
  stopPortMapping();
  cancelPairing();
  // Only a session has anything to end: without one the engine, the update
  // notice and the media state are left as they are.
  if (hasActiveSession()) endSession();
  // Comes after endSession, which may itself have set the status to ready.
  assign(status_, std::string(listenerFailed ? HostTexts::statusListenerFailed : HostTexts::statusStopped));
  closeAllPeers();
}

// Clears the session's visible state at once, while the capture stops in the background and
// reports back through finish.
void HostModel::endSession() {
  if (directWallpaperTask_) {
    directWallpaperTask_->cancelled = true;
    directWallpaperTask_.reset();
  }
  // A copy, because active_ is cleared on the next line and the ID is still needed to close the
  // peer's channel further down.
  const auto previous = active_.get();
  assign(active_, std::optional<core::Uuid>());
  assign(activeDeviceID_, std::optional<core::Uuid>());
  assign(activeName_, std::optional<std::string>());
  assign(activeRoute_, std::optional<core::ConnectionRoute>());
  assign(activeVideoCodec_, core::VideoCodec::h264);
  assign(activeAudioCodec_, core::AudioCodec::pcm16);
  assign(streamSize_, std::string());
  // Every capture run, configuration, frame and completion of the ending
  // session is recognised as stale from here on.
  media_.reset();
  notifyMediaRevision();
  // The mark concerns only the session that is ending; left set, it could make applyControlChange
  // end the next legacy device's session.
  assign(legacyInputWasRevoked_, false);
  // No curtain state is sent: active_ is already empty, so there is no session peer to tell.
  deactivateCurtain(false);
  if (inputSourceController_) inputSourceController_->stopObserving();
  if (audioIsolator_) audioIsolator_->restore();
  if (capture_) capture_->invalidate();
  if (input_) input_->releaseAll();
  if (previous) {
    if (const auto it = peers_.get().find(*previous); it != peers_.get().end() && it->second.channel) {
      it->second.channel->close();
    }
  }
  if (updateChecker_) {
    if (auto deferred = updateChecker_->takeDeferredManifest()) {
      updateChecker_->setState(UpdateState{UpdateState::Available{*deferred}});
    }
  }
  if (std::holds_alternative<UpdateDownloadState::ReadyToInstall>(updateDownloadState_.get().value)) {
    assign(updateActionNotice_, std::optional<std::string>());
  }
  // The stop holds mediaTask_ until finish runs. If a media task is already there, it keeps its
  // place and no second stop is asked for here.
  if (!mediaTask_) {
    auto task = std::make_shared<Task>();
    mediaTask_ = task;
    auto finish = [weak = weak_from_this(), task] {
      auto self = weak.lock();
      if (!self || task->cancelled || self->mediaTask_ != task) return;
      // Freed before the calls below, since the delayed check in returnMemoryWhenIdle passes only
      // with no media task.
      self->mediaTask_.reset();
      self->returnMemoryWhenIdle();
      self->startMediaTask();
    };
    if (capture_) {
      capture_->stop(std::move(finish));
    } else {
      // Posted rather than called, so finish runs after endSession here too.
      queue_.post(std::move(finish));
    }
  }
  if (trustedListener_->phase() == TrustedListener::Phase::ready)
    assign(status_, std::string(HostTexts::statusReady));
}

void HostModel::returnMemoryWhenIdle() {
  if (!returnFreedMemory_) return;
  // The run's encoder and frame buffers go with the last callbacks that hold
  // them, shortly after the capture reports stopped.
  queue_.postAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
    auto self = weak.lock();
    // Tested after the wait, not before it: a device that reconnects within the second keeps the
    // memory from being returned under its new run.
    if (self && !self->hasActiveSession() && !self->mediaTask_) self->returnFreedMemory_();
  });
}

void HostModel::stopP2PSignaling() {
  if (signalingResponder_) signalingResponder_->stop(true);
  assign(p2pSignalingState_, P2PSignalingState::disabled());
  assign(natBehavior_, NATMappingBehavior::unknown);
}

void HostModel::heartbeat() {
  refreshPermissions();
  if (hasActiveSession() && !screenAllowed_.get()) endSession();
  const auto now = queue_.now();
  // Peers are only sorted here and handled after the loop, because removePeer changes the
  // container being walked.
  std::vector<core::Uuid> expired;
  std::vector<std::shared_ptr<core::TransportChannel>> live;
  for (const auto& [id, peer] : peers_.get()) {
    // The deadline binds only peers that have not authenticated. With a deadline of 10, a
    // heartbeat at 9.9 still pings the peer and one at exactly 10 drops it.
    if (!peer.authenticated && now >= peer.deadline) {
      expired.push_back(id);
    } else if (peer.channel) {
      live.push_back(peer.channel);
    }
  }
  for (const auto& id : expired) {
    // Copied out first, as the peer's entry is gone after removePeer.
    auto channel = peers_.get().at(id).channel;
    removePeer(id);
    if (channel) channel->close();
  }
  core::Message ping;
  ping.kind = core::MessageKind::ping;
  for (const auto& channel : live) channel->sendMessage(ping);
}

void HostModel::handleWake() {
  if (!loopbackOnly_) {
    const auto addresses = localIPv4Addresses_ ? localIPv4Addresses_() : std::vector<std::string>{};
    const auto first = addresses.empty() ? std::string() : addresses.front();
    if (first != address_.get()) {
      // setAddress would otherwise schedule a presence refresh of its own, although this method
      // publishes directly at its end. The flag is lifted again right after the call.
      assign(suppressAddressPresenceRefresh_, true);
      setAddress(first);
      assign(suppressAddressPresenceRefresh_, false);
    }
  }
  refreshWallpaper();
  if (isServing_.get() && !devices_.get().empty()) publishPresence(HostAvailabilityState::online, true);
}

void HostModel::handleScreenParametersChange() {
  refreshWallpaper();
  if (isServing_.get() && !devices_.get().empty()) {
    queue_.post(weakTask([](HostModel& model) { model.refreshDisplays(); }));
  }
  refreshPresence();
}

void HostModel::handleWillTerminate() {
  endKeepAwakeActivity();
  // Not an explicit stop, so quitting does not mark serving as stopped by the owner.
  stop(false, HostAvailabilityState::offline, false);
}

void HostModel::refreshWallpaper() {
  if (customWallpaperProvider_) {
    assign(currentWallpaperThumbnail_, customWallpaperProvider_());
    return;
  }
  if (wallpaperRefreshTask_) wallpaperRefreshTask_->cancelled = true;
  wallpaperRefreshTask_.reset();
  if (!wallpaperPublisher_) return;
  auto task = std::make_shared<Task>();
  // Stored before the refresh begins, so that a callback arriving at once finds its own task here
  // and clears it.
  wallpaperRefreshTask_ = task;
  wallpaperPublisher_->refreshThumbnail(
      hostID_.get().uuidString(),
      [weak = weak_from_this(), task](std::optional<WallpaperThumbnail> thumbnail) {
        auto self = weak.lock();
        // A refresh that was replaced by a newer one ends here, so its older thumbnail cannot
        // overwrite the newer.
        if (!self || task->cancelled) return;
        if (self->wallpaperRefreshTask_ == task) self->wallpaperRefreshTask_.reset();
        self->assign(self->currentWallpaperThumbnail_, std::move(thumbnail));
        self->publishPresence(HostAvailabilityState::online);
      });
}

}  // namespace kestrune
