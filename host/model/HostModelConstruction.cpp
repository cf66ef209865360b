// Construction, the launch sequence, observation and teardown of the host model.
#include <set>
#include <stdexcept>

#include "core/base/Utf8Text.hpp"
#include "core/channel/Authentication.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "host/system/MacInformation.hpp"

namespace kestrune {

namespace {

// Builds the host model, launches it and takes it down again. make runs the constructor, which
// sets first values and takes over the components, and only then launch, because the callbacks and
// timers made there hold weak references that need a shared owner. launch applies the settings,
// loads storage, wires the callbacks, sets up timers and may start hosting. Storage is all or
// nothing: readStorage returns a complete state or an error, and storageReady_, set only after
// success, gates the automatic start. The destructor silences notifications before it stops the
// components.
core::Uuid newIdentifier() {
  // The OS generator failing is beyond recovery here; an all-zero identifier
  // would silently collide, so the launch refuses to go on without one.
  auto id = core::Uuid::random();
  if (!id) throw std::runtime_error("no random source for identifiers");
  return *id;
}

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  // Counts the bytes that begin a character. For "aé" (61 C3 A9) and a count of 1, the first byte
  // raises the counter to 1 and C3 then finds the limit reached, so the cut falls before it and
  // "a" is returned.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes have the form 10xxxxxx and are passed over, so a cut never lands inside a
    // character.
    if ((byte & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, i);
      ++characters;
    }
  }
  // Reached when the text has no more than count characters; it is returned whole.
  return text;
}

}  // namespace

std::shared_ptr<HostModel> HostModel::make(core::MainQueue& queue, Parameters parameters) {
  // The model is always destroyed on the main thread, whoever lets go last.
  auto* raw = new HostModel(queue, parameters);
  // The deleter keeps a reference to the queue, so the queue must outlive the last holder of the
  // model. Released off the main thread, the model lives on until the posted task runs.
  std::shared_ptr<HostModel> model(raw, [&queue](HostModel* model) {
    if (queue.isCurrent()) {
      delete model;
    } else {
      queue.post([model] { delete model; });
    }
  });
  // Must follow the creation of the shared pointer: weak_from_this gives an empty pointer before
  // that, and the callbacks would never reach the model.
  model->launch(parameters);
  return model;
}

// Moves members out of the caller's parameters, so they are largely spent afterwards; launch
// accordingly leaves its argument unused. Several steps below depend on earlier ones, so keep
// their order.
HostModel::HostModel(core::MainQueue& queue, Parameters& parameters) : queue_(queue) {
  notify_ = [this](HostField field) {
    // Observers may add or remove observers while being told.
    const auto snapshot = modelObservers_;
    // Because a snapshot is walked, an observer removed during the round is still called in it,
    // and one added hears only of the next change.
    for (const auto& [token, observer] : snapshot) {
      if (observer) observer(field);
    }
  };

  // Initial values.
  externalEnableGeneration_.set(newIdentifier(), nullptr);
  // Provisional: loadStorage replaces it with the stored identity, or readStorage saves this one
  // when none is stored. The null notifier fits here, as nobody can observe the model yet.
  hostID_.set(newIdentifier(), nullptr);
  directGeneration_ = newIdentifier();
  updateDownloadGeneration_.set(newIdentifier(), nullptr);
  mappingRequestID_.set(newIdentifier(), nullptr);
  if (parameters.computerName) {
    // A missing or empty name leaves hostName_ at its default.
    if (auto name = parameters.computerName(); name && !name->empty()) {
      // The system's name is bytes; the model's is text.
      hostName_.set(firstCharacters(core::lossyUtf8(*name), hostNameMaximumCharacters), nullptr);
    }
  }
  port_.set(parameters.port, nullptr);
  externalPort_.set(std::to_string(parameters.port), nullptr);

  // Unconditional components.
  trustedListener_ = TrustedListener::make(queue_);
  capture_ = std::move(parameters.capture);
  input_ = std::move(parameters.input);
  clipboard_ = std::move(parameters.clipboard);
  wallpaperPublisher_ = std::move(parameters.wallpaperPublisher);
  makeListener_ = std::move(parameters.makeListener);
  advertiser_ = std::move(parameters.advertiser);

  // Given configuration and hooks.
  tailscale_ = parameters.tailscale.take(true);
  // Guarantees a notice object even when the parameters provide none.
  if (!tailscale_) tailscale_ = std::make_shared<TailscaleNotice>();
  externalReadinessTimeout_ = parameters.externalReadinessTimeout;
  mediaUptime_ = std::move(parameters.mediaUptime);
  returnFreedMemory_ = std::move(parameters.returnFreedMemory);
  videoConditions_ = std::move(parameters.videoConditions);
  submitVideo_ = std::move(parameters.submitVideo);
  submitAudio_ = std::move(parameters.submitAudio);
  store_ = std::move(parameters.store);
  systemIntegration_ = parameters.systemIntegration;
  autoStart_ = parameters.autoStart;
  loopbackOnly_ = parameters.loopbackOnly;
  signalingURLProvider_ = std::move(parameters.signalingURLProvider);
  customWallpaperProvider_ = std::move(parameters.customWallpaperProvider);
  openInstaller_ = std::move(parameters.openInstaller);
  runBlocking_ = std::move(parameters.runBlocking);
  settings_ = std::move(parameters.settings);

  // Optional components: made only when the launch's conditions allow it.
  const bool reachability = systemIntegration_ && !loopbackOnly_;
  // These three need both system integration and a host that is not limited to loopback. With
  // systemIntegration_ and loopbackOnly_ both true they are taken with false, while the input
  // source controller below is taken with true.
  mapper_ = parameters.mapper.take(reachability);
  signalingResponder_ = parameters.signalingResponder.take(reachability);
  presencePublisher_ = parameters.presencePublisher.take(reachability);
  inputSourceController_ = parameters.inputSourceController.take(systemIntegration_);
  // A desktop that can offer no curtain (Wayland) gives no controller at all;
  // there the curtain is never allowed, whatever the setting says.
  curtainOffered_ = parameters.curtainController.instance || parameters.curtainController.maker;
  curtainController_ = parameters.curtainController.take(systemIntegration_);
  audioIsolator_ = parameters.audioIsolator.take(systemIntegration_);
  captureProbe_ = parameters.captureProbe.take(systemIntegration_);
  updateChecker_ = parameters.updateChecker.take(systemIntegration_);
  updateDownloader_ = parameters.updateDownloader.take(true);
  permissions_ = parameters.permissions.take(systemIntegration_);
  sleepInhibitor_ = parameters.sleepInhibitor.take(systemIntegration_);
  loginItem_ = parameters.loginItem.take(systemIntegration_);
  systemEvents_ = parameters.systemEvents.take(systemIntegration_);
  localIPv4Addresses_ = std::move(parameters.localIPv4Addresses);
  localIPv6NetworksProvider_ = std::move(parameters.localIPv6Networks);
  screenCount_ = std::move(parameters.screenCount);
  randomSecret_ =
      parameters.randomSecret ? std::move(parameters.randomSecret) : core::Authentication::randomSecret;
  clientPresenceSecret_ = std::move(parameters.clientPresenceSecret);
  // Needs makeListener_, randomSecret_ and loopbackOnly_, so it has to come after all three are
  // set.
  pairing_ = std::make_unique<PairingCoordinator>(queue_, makeListener_, randomSecret_, loopbackOnly_);
  // computerName was only called above, not moved from, and can still be handed to the provider.
  macInfo_ = parameters.macInfo
                 ? std::move(parameters.macInfo)
                 : MacInformation::provider(parameters.computerName, std::move(parameters.systemFacts));
}

void HostModel::launch(Parameters&) {
  // Settings: a stored value counts only when something is stored under its key.
  auto stored = [this](const char* key, bool fallback) {
    // The fallback covers only a missing store or key. A value that is present but cannot be read
    // as a boolean gives false, even for allowControl, whose fallback is true.
    if (!settings_ || !settings_->hasValue(key)) return fallback;
    return settings_->boolValue(key).value_or(false);
  };
  assign(keepAwake_, systemIntegration_ ? stored(HostSettingsKeys::keepAwake, true) : false);
  assign(autoExternalEnabled_, stored(HostSettingsKeys::autoExternalEnabled, true));
  setAllowControl(stored(HostSettingsKeys::allowControl, true));
  setAllowClipboard(stored(HostSettingsKeys::allowClipboard, true));
  setAllowCurtain(stored(HostSettingsKeys::allowCurtain, false));
  setMuteSpeakerDuringAudio(stored(HostSettingsKeys::muteSpeakerDuringAudio, false));

  if (audioIsolator_) audioIsolator_->recoverAtLaunch();

  // Comes before the automatic start at the end, which depends on storageReady_, and before the
  // callbacks are wired.
  loadStorage();

  const auto addresses = localIPv4Addresses_ ? localIPv4Addresses_() : std::vector<std::string>{};
  // The first address is taken; with none, or without a provider, the address becomes empty.
  setAddress(addresses.empty() ? std::string() : addresses.front());
  updateCandidateSnapshot();

  refreshPermissions();
  assign(loginEnabled_, loginItem_ ? loginItem_->isEnabled() : false);

  wireCallbacks();

  if (systemIntegration_) {
    if (keepAwake_.get()) {
      beginKeepAwakeActivity();
    } else {
      endKeepAwakeActivity();
    }
    registerSystemObservers();
    // The weak task keeps the timer from holding the model alive. The heartbeat runs only with
    // system integration, whereas the adaptation timer below runs in every case.
    heartbeat_ = queue_.scheduleRepeating(core::seconds(heartbeatSeconds),
                                          weakTask([](HostModel& model) { model.heartbeat(); }));
  }
  adaptationTimer_ = queue_.scheduleRepeating(core::seconds(adaptationTickSeconds),
                                              weakTask([](HostModel& model) { model.adaptationTick(); }));

  if (autoStart_ && storageReady_.get()) {
    // An explicit stop by the owner survives a relaunch. Only a stored true counts; a missing or
    // unreadable value lets the host start.
    const bool stoppedByOwner = settings_ && settings_->hasValue(HostSettingsKeys::explicitlyStopped) &&
                                settings_->boolValue(HostSettingsKeys::explicitlyStopped) == true;
    if (!stoppedByOwner) start();
  }
}

void HostModel::loadStorage() {
  auto loaded = readStorage();
  if (!loaded) {
    // On failure the device list and master secret are emptied, the error is published and
    // storageReady_ is not set, so launch does not start hosting.
    devices_.set({}, notify_);
    assign(presenceMasterSecret_, std::optional<core::SecretBytes>());
    assign(error_, std::optional<std::string>(loaded.error().message()));
    return;
  }
  auto& storage = *loaded;
  devices_.set(std::move(storage.devices), notify_);
  // Without a stored identity hostID_ keeps the value from the constructor, which readStorage has
  // just saved.
  if (storage.identity) assign(hostID_, *storage.identity);
  assign(externalEndpoint_, storage.endpoint);
  assign(externalHost_, storage.endpoint ? storage.endpoint->host : std::string());
  // With no stored endpoint the external port falls back to the local one, as in the constructor.
  assign(externalPort_, std::to_string(storage.endpoint ? storage.endpoint->port : port_.get()));
  assign(presenceMasterSecret_, std::optional<core::SecretBytes>(std::move(storage.presenceMasterSecret)));
  // Set last, so an observer told of readiness finds the identity, endpoint and secret already in
  // place.
  assign(storageReady_, true);
}

// Loads and checks everything before the first save, so a bad record is reported before this
// function writes anything. A missing load hook counts as nothing stored, but a missing save hook
// is an error once something has to be saved.
core::Expected<HostModel::StoredState, core::ConnectError> HostModel::readStorage() {
  using core::Unexpected;
  const auto notAvailable = Unexpected{core::ConnectError::storage(core::SecretStore::notAvailable)};
  const auto invalid = Unexpected{core::ConnectError::invalidMessage()};
  StoredState state;
  if (store_.loadDevices) {
    auto devices = store_.loadDevices();
    if (!devices) return Unexpected{devices.error()};
    state.devices = std::move(*devices);
  }
  std::set<core::Uuid> seen;
  for (const auto& device : state.devices) {
    // One bad record fails the whole load: a repeated id, or a secret of any length other than 32
    // bytes, such as 31.
    if (!seen.insert(device.id).second || device.secret.size() != 32) return invalid;
  }
  if (store_.loadIdentity) {
    auto identity = store_.loadIdentity();
    if (!identity) return Unexpected{identity.error()};
    state.identity = *identity;
  }
  if (store_.loadExternalEndpoint) {
    auto endpoint = store_.loadExternalEndpoint();
    if (!endpoint) return Unexpected{endpoint.error()};
    state.endpoint = *endpoint;
  }
  if (state.endpoint && !state.endpoint->isValid()) return invalid;
  std::optional<core::Bytes> master;
  if (store_.loadPresenceMasterSecret) {
    auto loaded = store_.loadPresenceMasterSecret();
    if (!loaded) return Unexpected{loaded.error()};
    master = std::move(*loaded);
  }
  if (master && master->size() != 32) return invalid;
  // First launch, or no secret stored: one is made and must be saved before it is used. If saving
  // fails the load fails too, so no secret is in use that the next launch could not find.
  if (!master) {
    auto made = randomSecret_();
    if (!made || made->size() != 32) return Unexpected{core::ConnectError::randomFailure()};
    if (!store_.savePresenceMasterSecret) return notAvailable;
    // The save hooks return the failure, so a value here means that saving went wrong.
    if (auto failure = store_.savePresenceMasterSecret(*made)) return Unexpected{*failure};
    master = std::move(*made);
  }
  if (!state.identity) {
    if (!store_.saveIdentity) return notAvailable;
    // Saves the identifier already in hostID_. state.identity stays empty, which tells loadStorage
    // to leave hostID_ as it is.
    if (auto failure = store_.saveIdentity(hostID_.get())) return Unexpected{*failure};
  }
  state.presenceMasterSecret = std::move(*master);
  return state;
}

void HostModel::wireCallbacks() {
  // The model holds these components, so a strong reference in their callbacks would form a cycle
  // and the model would never be destroyed.
  std::weak_ptr<HostModel> weak = weak_from_this();
  if (presencePublisher_) {
    presencePublisher_->onStateChange = [weak](const HostPresenceState& state) {
      if (auto self = weak.lock()) self->handlePresenceState(state);
    };
  }
  if (curtainController_) {
    curtainController_->onDismissedLocally = [weak] {
      if (auto self = weak.lock()) self->curtainDismissedLocally();
    };
  }
  if (inputSourceController_) {
    inputSourceController_->setOnChange([weak](const InputSourceSnapshot& snapshot) {
      if (auto self = weak.lock()) self->sendInputSourceState(snapshot);
    });
  }
  if (updateChecker_) {
    updateChecker_->onStateChange = [weak](const UpdateState& state) {
      if (auto self = weak.lock()) self->handleUpdateState(state);
    };
    // Read once after the callback is set, so a state reached before the wiring is not missed.
    assign(updateState_, updateChecker_->state());
  }
  if (signalingResponder_) {
    signalingResponder_->onStateChange = [weak](const P2PSignalingState& state) {
      if (auto self = weak.lock()) self->handleSignalingState(state);
    };
    signalingResponder_->onNATBehavior = [weak](NATMappingBehavior behavior) {
      if (auto self = weak.lock()) self->handleNATBehavior(behavior);
    };
    signalingResponder_->onIncomingChannel = [weak](std::shared_ptr<core::TransportChannel> channel,
                                                    const core::Uuid& deviceID) {
      if (auto self = weak.lock()) {
        self->handleIncomingP2PChannel(std::move(channel), deviceID);
      } else if (channel) {
        // With the model gone nobody will take the channel over, so it is closed here instead of
        // being left open.
        channel->close();
      }
    };
  }
  // No null test is needed, as the constructor makes this listener unconditionally. The phase
  // itself is not passed on; observers learn only that it changed.
  trustedListener_->onPhaseChange = [weak](TrustedListener::Phase) {
    if (auto self = weak.lock()) self->notify_(HostField::listenerPhase);
  };
  wireMediaCallbacks();
}

void HostModel::registerSystemObservers() {
  if (!systemEvents_) return;
  using Event = SystemEvents::Event;
  auto add = [this](Event event, auto body) {
    // The subscriptions are kept in observers_, which the destructor clears; the weak task covers
    // an event that arrives after the model is gone.
    observers_.push_back(systemEvents_->subscribe(event, weakTask(body)));
  };
  add(Event::willSleep,
      [](HostModel& model) { model.stop(false, HostAvailabilityState::likelySleeping, false); });
  add(Event::didWake, [](HostModel& model) { model.handleWake(); });
  add(Event::activeSpaceChanged, [](HostModel& model) { model.refreshWallpaper(); });
  add(Event::screenParametersChanged, [](HostModel& model) { model.handleScreenParametersChange(); });
  // Stops with the same flags as sleep but reports offline instead of likelySleeping.
  add(Event::screenLocked,
      [](HostModel& model) { model.stop(false, HostAvailabilityState::offline, false); });
  add(Event::willTerminate, [](HostModel& model) { model.handleWillTerminate(); });
}

std::size_t HostModel::addObserver(Observer observer) {
  // The counter only goes up, so the token of a removed observer is not handed out again.
  const auto token = nextObserverToken_++;
  modelObservers_.emplace(token, std::move(observer));
  return token;
}

void HostModel::removeObserver(std::size_t token) {
  modelObservers_.erase(token);
}

HostModel::~HostModel() {
  // Teardown, in order. Nobody is told: the model is going away.
  notify_ = nullptr;
  for (auto* task :
       {&updateDownloadTask_, &externalEnableTask_, &wallpaperRefreshTask_, &directWallpaperTask_}) {
    // This only raises a flag; work already under way has to look at it.
    if (*task) (*task)->cancelled = true;
  }
  if (updateDownloadControl_) updateDownloadControl_->cancel();
  if (tailscale_) tailscale_->cancel();
  // Cleared before the stop, so the phase change it causes is not reported. The presence publisher
  // and curtain controller below follow the same order.
  trustedListener_->onPhaseChange = nullptr;
  trustedListener_->stop(false);
  stopP2PSignaling();
  if (presencePublisher_) {
    presencePublisher_->onStateChange = nullptr;
    presencePublisher_->stop(std::nullopt);
  }
  stopPortMapping();
  if (curtainController_) {
    curtainController_->onDismissedLocally = nullptr;
    curtainController_->deactivate(false);
  }
  if (inputSourceController_) {
    inputSourceController_->setOnChange(nullptr);
    inputSourceController_->stopObserving();
  }
  if (audioIsolator_) audioIsolator_->restore();
  // A running capture goes with the model: its stream, threads and display
  // connection end now, not when the last completion lets the engine go.
  if (mediaTask_) mediaTask_->cancelled = true;
  if (capture_) {
    // Outputs are emptied first, so the capture has nowhere to deliver while it stops. The
    // completion is empty because no model will be left to act on it.
    capture_->setOutputs({});
    capture_->stop([] {});
  }
  cancelPairing();
  heartbeat_.cancel();
  adaptationTimer_.cancel();
  sleepToken_.reset();
  for (auto& [id, peer] : peers_.get()) {
    if (peer.channel) {
      // Cleared before closing; otherwise close() could call back into a model that is half torn
      // down while this loop walks its peers.
      peer.channel->onClose = nullptr;
      peer.channel->close();
    }
  }
  observers_.clear();
  if (signalingResponder_) {
    signalingResponder_->onStateChange = nullptr;
    signalingResponder_->onNATBehavior = nullptr;
    signalingResponder_->onIncomingChannel = nullptr;
  }
  if (updateChecker_) updateChecker_->onStateChange = nullptr;
}

}  // namespace kestrune
