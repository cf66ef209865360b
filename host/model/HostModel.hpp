#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio/AudioCodec.hpp"
#include "core/base/ThisComputerWords.hpp"
#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/direct/ConnectionAdmission.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/ConnectionRoute.hpp"
#include "core/direct/DirectEndpointState.hpp"
#include "core/protocol/Message.hpp"
#include "core/protocol/PixelSize.hpp"
#include "core/protocol/RemoteDisplay.hpp"
#include "core/protocol/StreamDescription.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/trust/PairingInvite.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "core/video/VideoAdaptationController.hpp"
#include "core/video/VideoCodec.hpp"
#include "core/video/VideoSafetyController.hpp"
#include "host/model/HostField.hpp"
#include "host/model/HostModelParameters.hpp"
#include "host/model/HostTexts.hpp"
#include "host/model/Observed.hpp"
#include "host/serving/TrustedListener.hpp"
#include "host/session/HostPeer.hpp"
#include "host/session/MediaRequest.hpp"
#include "host/session/PairingCoordinator.hpp"
#include "host/session/SessionMedia.hpp"

namespace kestrune {

namespace test {
class HostModelTestAccess;
}

// The one main-thread model of the host: registered devices, serving, the
// session, reachability, permissions, update and the owner's settings. The
// views read its fields, hear of their changes and call its commands; the rest
// is its own. Every component that touches the system is injected; callbacks
// handed out hold the model weakly. Built with make(); destroyed on the main
// thread.
class HostModel : public std::enable_shared_from_this<HostModel> {
 public:
  using Field = HostField;
  using Peer = HostPeer;
  using Parameters = HostModelParameters;
  using ListenerMaker = HostModelParameters::ListenerMaker;
  template <class T>
  using Value = Observed<T, HostField>;

  static constexpr std::uint16_t defaultPort = HostModelParameters::defaultPort;
  static constexpr double connectionTimeoutSeconds = 10.0;
  // How long an edited address rests before presence follows it.
  static constexpr double presenceRefreshDelaySeconds = 1.0;

  // Builds the model and runs the launch sequence on the calling (main) thread.
  static std::shared_ptr<HostModel> make(core::MainQueue& queue, Parameters parameters);
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // Observation: told of each changed field. Returns a token for removal.
  using Observer = std::function<void(HostField)>;
  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t token);

  // ---- Fields ---------------------------------------------------------------
  const std::vector<core::TrustedDevice>& devices() const { return devices_.get(); }
  bool isServing() const { return isServing_.get(); }
  const std::string& status() const { return status_.get(); }
  const std::optional<std::string>& error() const { return error_.get(); }
  const std::optional<core::PairingInvite>& invite() const { return invite_.get(); }
  const std::optional<std::string>& inviteText() const { return inviteText_.get(); }
  const std::optional<std::string>& pendingName() const { return pendingName_.get(); }
  const std::optional<std::string>& pendingModelLabel() const { return pendingModelLabel_.get(); }
  // The owner trusted the invitation's device and it has not confirmed yet.
  // Changes are told as `peers`.
  bool isRegisteringDevice() const;
  // A device waits for the owner's approval or is being registered: the
  // invitation must not end by any request of the windows. Changes are told
  // as `pendingName` and `peers`.
  bool holdsPairingDevice() const { return pendingName_.get().has_value() || isRegisteringDevice(); }
  const std::optional<std::string>& activeName() const { return activeName_.get(); }
  const std::optional<core::Uuid>& activeDeviceID() const { return activeDeviceID_.get(); }
  bool hasActiveSession() const { return active_.get().has_value(); }
  bool allowControl() const { return allowControl_.get(); }
  bool allowClipboard() const { return allowClipboard_.get(); }
  bool allowSystemAudio() const { return allowSystemAudio_.get(); }
  bool muteSpeakerDuringAudio() const { return muteSpeakerDuringAudio_.get(); }
  bool allowCurtain() const { return allowCurtain_.get(); }
  bool curtainEnabled() const { return curtainEnabled_.get(); }
  const P2PSignalingState& p2pSignalingState() const { return p2pSignalingState_.get(); }
  NATMappingBehavior natBehavior() const { return natBehavior_.get(); }
  const std::optional<core::ConnectionRoute>& activeRoute() const { return activeRoute_.get(); }
  core::VideoCodec activeVideoCodec() const { return activeVideoCodec_.get(); }
  core::AudioCodec activeAudioCodec() const { return activeAudioCodec_.get(); }
  const ScreenCaptureProbeState& screenProbeState() const { return screenProbeState_.get(); }
  const UpdateState& updateState() const { return updateState_.get(); }
  const UpdateDownloadState& updateDownloadState() const { return updateDownloadState_.get(); }
  const std::optional<std::string>& updateActionNotice() const { return updateActionNotice_.get(); }
  bool screenAllowed() const { return screenAllowed_.get(); }
  bool controlAllowed() const { return controlAllowed_.get(); }
  const std::string& address() const { return address_.get(); }
  const std::string& hostName() const { return hostName_.get(); }
  std::uint16_t port() const { return port_.get(); }
  bool loginEnabled() const { return loginEnabled_.get(); }
  const std::string& streamSize() const { return streamSize_.get(); }
  const std::string& externalHost() const { return externalHost_.get(); }
  const std::string& externalPort() const { return externalPort_.get(); }
  const std::optional<core::ConnectionEndpoint>& externalEndpoint() const { return externalEndpoint_.get(); }
  const std::optional<std::string>& externalStatus() const { return externalStatus_.get(); }
  bool isEnablingExternal() const { return isEnablingExternal_.get(); }
  bool autoExternalEnabled() const { return autoExternalEnabled_.get(); }
  const DirectMappingStatus& autoExternalStatus() const { return autoExternalStatus_.get(); }
  bool keepAwake() const { return keepAwake_.get(); }
  TrustedListener::Phase listenerPhase() const { return trustedListener_->phase(); }
  const std::shared_ptr<TailscaleControlling>& tailscale() const { return tailscale_; }
  const std::shared_ptr<AudioOutputIsolator>& audioIsolator() const { return audioIsolator_; }

  // ---- Settings (every assignment writes the key and runs its effects) ----
  void setAllowControl(bool value);
  void setAllowClipboard(bool value);
  void setAllowSystemAudio(bool value);
  void setMuteSpeakerDuringAudio(bool value);
  void setAllowCurtain(bool value);
  void setAutoExternalEnabled(bool value);
  void setKeepAwake(bool value);

  // ---- Commands ---------------------------------------------------------------
  void startServing(bool explicitStart);
  // `presence` none: leave presence alone (device removal updates it itself).
  void stop(bool explicitStop, std::optional<HostAvailabilityState> presence, bool listenerFailed);
  void restartNetworkServices();
  void endSession();
  // Opens a one-time invitation (starting serving first when needed); the
  // record and its link appear once the pairing listener is ready.
  void beginPairing();
  // Ends the invitation and closes its device; also the owner's rejection.
  void cancelPairing();
  // Offers the waiting device its permanent credential; it is saved only
  // when the device confirms.
  void approvePendingDevice();
  // Takes a registered device off the list: everything stops, the list is
  // saved, the presence key is rotated and serving resumes.
  void removeDevice(const core::Uuid& id);
  void probeScreenCapture();
  // On this desktop there is no prompt and no settings pane: asking reads
  // the permissions again, so a change the owner made shows at once.
  void requestAccessibilityPermission();
  // Registers or removes the autostart entry; a failure is shown in `error`
  // and leaves `loginEnabled` as it was.
  void setLaunchAtLogin(bool wanted);
  void checkForUpdates();
  // Starts the installer download of the offered release, or opens the
  // verified installer already in place.
  void downloadUpdate();
  void openDownloadedInstaller();
  void cancelUpdateDownload();
  // The external address the owner types (the fields) and saves, or takes
  // from Tailscale.
  void setExternalHost(std::string host);
  void setExternalPort(std::string port);
  void saveManualExternalEndpoint();
  bool applyExternalAddress(const std::string& address);
  void enableExternalAccess();

  // ---- Read and called by the windows ------------------------------------------
  void setAddress(std::string value);
  void refreshPermissions();
  void performInitialUpdateCheckIfNeeded();
  bool hasUpdateToShow() const;
  // The final presence record of the last stop is still being sent.
  bool isPublishingFinalPresence() const;
  // The router's mapping delete is still on its way after a stop.
  bool isReleasingPortMapping() const;
  std::optional<std::string> signalingURL() const;
  // The keyring was reachable and unlocked when the stored state was read.
  bool storageReady() const { return storageReady_.get(); }
  // Reads the display list again while the screen can be captured.
  void refreshDisplays();

 private:
  friend class test::HostModelTestAccess;

  static constexpr const char* defaultHostName = core::thisComputerText<"{computerName}">;
  static constexpr std::size_t hostNameMaximumCharacters = 60;
  static constexpr double heartbeatSeconds = 2.0;
  static constexpr double adaptationTickSeconds = 0.5;
  static constexpr const char* bonjourServiceType = "_kestrune._tcp";
  static constexpr const char* bonjourInstancePrefix = "kr-";
  static constexpr std::size_t maximumPeersPerHost = 2;
  static constexpr double pairingDeadlineSeconds = 120.0;
  static constexpr std::size_t maximumCapabilities = 32;
  static constexpr double keyframeRequestInterval = 0.25;
  static constexpr std::int64_t frameRateCeiling = 120;
  static constexpr double slowVideoAge = 0.1;
  static constexpr double failedSendDelay = 0.101;
  // Sound handed to the channel and not yet completed, at most, by its length:
  // completions come back through the main queue, so after a stall of the main
  // thread the sound recorded meanwhile goes out at once, with none back yet.
  static constexpr double audioSecondsInFlight = 1.0;
  // Clipboard texts go up to 8 KB each way; one request per 0.25 s per device
  // is served, and a device's last 32 request identifiers are remembered.
  static constexpr std::size_t maximumClipboardBytes = 8192;
  static constexpr double clipboardRequestInterval = 0.25;
  static constexpr std::size_t clipboardRememberedRequests = 32;

  struct LockedCandidateSnapshot {
    mutable std::mutex lock;
    std::string lan;
    std::optional<std::string> autoIP;
  };

  // A running asynchronous step: cancelling makes its completion a no-op.
  struct Task {
    bool cancelled = false;
  };

  // What the completion of one video packet needs to tell whether it still counts.
  struct VideoHandOver {
    core::Uuid peerID;
    core::Uuid identifier;
    std::uint64_t revision = 0;
    std::uint32_t generation = 0;
    double startedAt = 0;
  };

  // What the launch reads from storage, checked.
  struct StoredState {
    std::vector<core::TrustedDevice> devices;
    std::optional<core::Uuid> identity;
    std::optional<core::ConnectionEndpoint> endpoint;
    core::SecretBytes presenceMasterSecret;
  };

  HostModel(core::MainQueue& queue, Parameters& parameters);
  void launch(Parameters& parameters);
  void loadStorage();
  core::Expected<StoredState, core::ConnectError> readStorage();
  void wireCallbacks();
  void registerSystemObservers();
  void beginKeepAwakeActivity();

  template <class T>
  bool assign(Value<T>& field, T value) {
    return field.set(std::move(value), notify_);
  }
  template <class Body>
  std::function<void()> weakTask(Body body) {
    return [weak = weak_from_this(), body = std::move(body)]() mutable {
      if (auto self = weak.lock()) body(*self);
    };
  }

  // ---- Serving ------------------------------------------------------------
  void start();
  core::Expected<std::shared_ptr<NetworkListener>, std::string> makeTrustedListener();
  void listenerReady();
  void listenerWaiting();
  void listenerFailed();
  void stopP2PSignaling();
  void returnMemoryWhenIdle();
  void stopPortMapping();
  void stopPresence(HostAvailabilityState state);
  PresenceSnapshot makePresenceSnapshot(HostAvailabilityState state) const;
  void updateCandidateSnapshot();

  // ---- Component callbacks and permissions ----------------------------------
  void handlePresenceState(const HostPresenceState& state);
  void curtainDismissedLocally();
  void sendInputSourceState(const InputSourceSnapshot& snapshot);
  void handleUpdateState(const UpdateState& state);
  void finishUpdateDownload(const std::shared_ptr<Task>& task, const core::Uuid& generation,
                            const MacReleaseManifest& manifest,
                            const core::Expected<std::filesystem::path, UpdateFailure>& result);
  // How handing the ready installer to the desktop went.
  enum class InstallerOpening { opened, refused, changed };
  // Checks, off the main thread, that the ready installer is still the
  // verified file and hands it to the desktop; `then` runs on the main queue
  // while the model lives. False, and nothing done, while another open runs.
  bool openVerifiedInstaller(const UpdateDownloadState::ReadyToInstall& ready,
                             std::function<void(HostModel&, InstallerOpening)> then);
  void handleSignalingState(const P2PSignalingState& state);
  void handleNATBehavior(NATMappingBehavior behavior);
  void handleIncomingP2PChannel(std::shared_ptr<core::TransportChannel> channel, const core::Uuid& deviceID);
  static bool isValidCapabilityToken(const std::vector<std::string>& capabilities);

  // ---- Session routines used by settings and dispatch ------------------------
  void applyControlChange(bool oldValue, bool newValue);
  void sendSessionOptions(const std::optional<std::string>& requestID);
  void applySpeakerMute();
  // The session's sound is forwarded with the speakers isolated.
  bool wantsSpeakerMute() const;
  void deactivateCurtain(bool notify);
  void sendCurtainState();
  void sendControlState();

  // ---- Reachability -----------------------------------------------------------
  void updateAutomaticPortMapping();
  void handleMappingStatus(const DirectMappingStatus& status, const core::Uuid& requestID,
                           const std::shared_ptr<NetworkListener>& listener);
  void publishDirectEndpointState(const std::optional<core::ConnectionEndpoint>& endpoint);
  void sendConnectionInfo();
  core::DirectEndpointState currentDirectEndpointState() const;
  void startP2PSignaling();
  // Callable from any thread: reads only the candidate snapshot under its lock.
  SignalingCandidateProvider p2pCandidates() const;
  std::optional<core::Bytes> presenceSecret() const;
  void publishPresence(HostAvailabilityState state, bool force = false);
  void refreshPresence();
  bool saveExternalEndpoint(const std::optional<core::ConnectionEndpoint>& endpoint);
  void waitForListenerAfterEnabling(const core::Uuid& generation, const std::shared_ptr<Task>& task,
                                    core::MainQueue::TimePoint start, std::function<void(bool)> applied);
  void schedulePresenceRefresh();
  void endKeepAwakeActivity();

  // ---- System events ------------------------------------------------------------
  void heartbeat();
  void adaptationTick();
  void handleWake();
  void handleScreenParametersChange();
  void handleWillTerminate();
  void refreshWallpaper();
  // Refreshes `displays`; the completion runs once the refresh has finished
  // (also when it changed nothing), never after the model is gone.
  void refreshDisplays(std::function<void()> completion);

  // ---- Peers: admission, dispatch, login ------------------------------------------
  // `local` for loopback and the private IPv4 ranges, `external` for the rest.
  static core::ConnectionRoute classifyRoute(const std::string& host);
  // The host text peers are counted and admitted by: an IPv4 peer that a
  // dual-stack socket reports as "::ffff:a.b.c.d" is the same host as a.b.c.d,
  // and an IPv6 peer is its /64 ("2001:db8:1:2::/64", zone kept; ::1 as is),
  // unless it is on a network this computer is on itself (link-local, or one
  // of `localNetworks`, "prefix/length"): there it is its own address.
  static std::string admissionHost(const std::string& host, const std::vector<std::string>& localNetworks);
  // This computer's IPv6 networks, read again when the last reading is old.
  const std::vector<std::string>& localIPv6Networks();
  void acceptConnection(IncomingConnection connection, bool invitation);
  void acceptP2PChannel(std::shared_ptr<core::TransportChannel> channel, const core::Uuid& deviceID);
  // Admits a channel as a peer or closes it; both channel kinds come through here.
  void makePeer(std::shared_ptr<core::TransportChannel> channel, bool invitation, const std::string& host,
                core::ConnectionRoute route, std::optional<core::Uuid> expectedCredentialID);
  Peer* findPeer(const core::Uuid& peerID);
  const Peer* sessionPeer() const;
  Peer* sessionPeer();
  // Closes the peer's channel; its close report removes the peer. Nothing
  // of the peer may be used afterwards.
  void closePeer(const core::Uuid& peerID);
  // Closes and forgets a peer at once, to make room or at its deadline.
  void evictPeer(const core::Uuid& peerID);
  void removePeer(const core::Uuid& peerID);
  void closeAllPeers();
  void sendChallenge(const core::Uuid& peerID);
  void handleMessage(const core::Message& message, const core::Uuid& peerID);
  void authenticate(const core::Message& message, const core::Uuid& peerID);
  void admitInvitationDevice(const core::Message& message, const core::Uuid& peerID);
  void admitRegisteredDevice(const core::Message& message, const core::Uuid& peerID);
  void completePairing(const core::Uuid& peerID);
  PairingHostFacts pairingFacts() const;
  void publishInvitation(std::uint16_t port);
  void acceptPairingConnection(IncomingConnection connection);
  // None when saved; otherwise the failure's text for the owner.
  std::optional<std::string> saveDeviceList(const std::vector<core::TrustedDevice>& devices);
  void startSession(const core::Uuid& peerID);
  core::Message makeReady(const Peer& peer) const;
  void startWallpaperTask(const core::Uuid& peerID);
  void sendWallpaperThumbnail(const core::Uuid& peerID,
                              const std::weak_ptr<core::TransportChannel>& startedChannel,
                              const std::shared_ptr<Task>& task,
                              const std::optional<WallpaperThumbnail>& thumbnail);

  // Session messages of the active, authenticated peer. The peer reference is
  // valid until the handler closes the peer's channel.
  void handleInput(const core::Message& message, Peer& peer);
  void handleSessionOptionsMessage(const core::Message& message, Peer& peer);
  void handleClipboardRead(const core::Message& message, Peer& peer);
  void handleClipboardWrite(const core::Message& message, Peer& peer);
  void handleInputSourceToggle(const core::Message& message, Peer& peer);
  void handleCurtainToggle(const core::Message& message, Peer& peer);
  void handleClipboard(const core::Message& message, Peer& peer, bool write);
  // The session is streaming and this peer's request started it.
  bool ownsRunningCapture(const Peer& peer) const;

  // ---- Streams of the session: requests, capture runs, adaptation, outputs ----
  // The session holder's `start`, `viewport` and `keyframeRequest`; the
  // dispatcher has checked that peerID is the active, authenticated peer.
  void handleStart(const core::Uuid& peerID, const core::Message& message);
  void handleViewport(const core::Uuid& peerID, const core::Message& message);
  void handleKeyframeRequest(const core::Uuid& peerID);
  // Checks `start` shares with `sessionOptions`.
  bool isValidStartRequest(const core::Message& message, const Peer& peer) const;
  static bool isValidCapabilityList(const std::optional<std::vector<std::string>>& capabilities);
  // Only ever narrows the peer's HEVC flags.
  void negotiateHEVC(const std::optional<std::vector<std::string>>& capabilities, const core::Uuid& peerID);
  void requestKeyframe();
  void requestMedia(const core::Uuid& peerID, std::uint32_t display, core::PixelSize viewport);
  void updateSafetyLevel(const core::Uuid& peerID);
  void startMediaTask();
  void replanMedia();
  // Raising the media revision stays announced: it marks a new request or
  // the end of a session.
  void notifyMediaRevision() {
    if (notify_) notify_(HostField::mediaRevision);
  }
  void wireMediaCallbacks();
  void processMediaRequests(const std::shared_ptr<Task>& task);
  void finishMediaStop(const std::shared_ptr<Task>& task);
  void finishMediaStart(const std::shared_ptr<Task>& task, const MediaRequest& request,
                        const std::optional<std::string>& failure);
  bool isNewestRequest(const MediaRequest& request) const;
  bool sessionOwnsCapture() const;
  void videoDelivered(bool delivered, const VideoHandOver& handOver);
  void audioDelivered(const core::Uuid& identifier);
  double mediaNow() const;
  core::ClientVideoLimits currentVideoConditions() const;
  void replanIfConditionsMoved();

  // The capture engine's outputs, installed at construction.
  void handleStreamConfiguration(const core::StreamDescription& description);
  void handleVideoFrame(const core::VideoPacket& packet);
  void handleAudioPacket(const core::AudioPacket& packet);
  void handleCaptureError(const std::string& text);

  core::MainQueue& queue_;
  std::function<void(HostField)> notify_;
  std::map<std::size_t, Observer> modelObservers_;
  std::size_t nextObserverToken_ = 1;

  // Observed state.
  Value<std::vector<core::TrustedDevice>> devices_{Field::devices, {}};
  Value<bool> isServing_{Field::isServing, false};
  Value<bool> isEnablingExternal_{Field::isEnablingExternal, false};
  Value<core::Uuid> externalEnableGeneration_{Field::externalEnableGeneration, {}};
  Value<std::string> status_{Field::status, HostTexts::statusStopped};
  Value<std::optional<std::string>> error_{Field::error, std::nullopt};
  Value<std::optional<core::PairingInvite>> invite_{Field::invite, std::nullopt};
  Value<std::optional<std::string>> inviteText_{Field::inviteText, std::nullopt};
  Value<std::optional<std::string>> pendingName_{Field::pendingName, std::nullopt};
  Value<std::optional<std::string>> pendingModelLabel_{Field::pendingModelLabel, std::nullopt};
  Value<std::optional<std::string>> activeName_{Field::activeName, std::nullopt};
  Value<std::optional<core::Uuid>> activeDeviceID_{Field::activeDeviceID, std::nullopt};
  Value<bool> allowControl_{Field::allowControl, true};
  Value<bool> allowClipboard_{Field::allowClipboard, true};
  Value<bool> allowSystemAudio_{Field::allowSystemAudio, false};
  Value<bool> muteSpeakerDuringAudio_{Field::muteSpeakerDuringAudio, false};
  Value<bool> allowCurtain_{Field::allowCurtain, false};
  Value<bool> curtainEnabled_{Field::curtainEnabled, false};
  Value<P2PSignalingState> p2pSignalingState_{Field::p2pSignalingState, P2PSignalingState::disabled()};
  Value<HostPresenceState> presenceState_{Field::presenceState, HostPresenceState::disabled()};
  Value<NATMappingBehavior> natBehavior_{Field::natBehavior, NATMappingBehavior::unknown};
  Value<std::optional<core::ConnectionRoute>> activeRoute_{Field::activeRoute, std::nullopt};
  Value<core::VideoCodec> activeVideoCodec_{Field::activeVideoCodec, core::VideoCodec::h264};
  Value<core::AudioCodec> activeAudioCodec_{Field::activeAudioCodec, core::AudioCodec::pcm16};
  Value<ScreenCaptureProbeState> screenProbeState_{Field::screenProbeState,
                                                   ScreenCaptureProbeState::unknown()};
  Value<UpdateState> updateState_{Field::updateState, UpdateState{}};
  Value<UpdateDownloadState> updateDownloadState_{Field::updateDownloadState, UpdateDownloadState{}};
  Value<std::optional<std::string>> updateActionNotice_{Field::updateActionNotice, std::nullopt};
  Value<bool> screenAllowed_{Field::screenAllowed, false};
  Value<bool> controlAllowed_{Field::controlAllowed, false};
  Value<std::string> address_{Field::address, {}};
  Value<std::vector<core::RemoteDisplay>> displays_{Field::displays, {}};
  Value<std::optional<std::uint32_t>> selectedDisplay_{Field::selectedDisplay, std::nullopt};
  Value<std::string> hostName_{Field::hostName, defaultHostName};
  Value<std::uint16_t> port_{Field::port, defaultPort};
  Value<bool> loginEnabled_{Field::loginEnabled, false};
  Value<core::Uuid> hostID_{Field::hostID, {}};
  Value<std::string> streamSize_{Field::streamSize, {}};
  Value<std::string> externalHost_{Field::externalHost, {}};
  Value<std::string> externalPort_{Field::externalPort, "52781"};
  Value<std::optional<core::ConnectionEndpoint>> externalEndpoint_{Field::externalEndpoint, std::nullopt};
  Value<std::optional<std::string>> externalStatus_{Field::externalStatus, std::nullopt};
  Value<bool> autoExternalEnabled_{Field::autoExternalEnabled, true};
  Value<DirectMappingStatus> autoExternalStatus_{Field::autoExternalStatus, DirectMappingStatus::idle()};
  Value<std::optional<core::ConnectionEndpoint>> automaticExternalEndpoint_{Field::automaticExternalEndpoint,
                                                                            std::nullopt};
  core::Uuid directGeneration_;
  Value<std::uint64_t> directRevision_{Field::directRevision, 0};
  Value<std::optional<core::DirectEndpointState>> directState_{Field::directState, std::nullopt};
  Value<bool> keepAwake_{Field::keepAwake, false};
  // Whether the keep-awake token is held; the token itself is below.
  Value<bool> sleepAssertion_{Field::sleepAssertion, false};
  Value<std::optional<WallpaperThumbnail>> currentWallpaperThumbnail_{Field::currentWallpaperThumbnail,
                                                                      std::nullopt};
  Value<bool> suppressAddressPresenceRefresh_{Field::suppressAddressPresenceRefresh, false};
  Value<std::optional<core::SecretBytes>> presenceMasterSecret_{Field::presenceMasterSecret, std::nullopt};
  Value<core::Uuid> updateDownloadGeneration_{Field::updateDownloadGeneration, {}};
  Value<bool> hasPerformedInitialUpdateCheck_{Field::hasPerformedInitialUpdateCheck, false};
  Value<core::Uuid> mappingRequestID_{Field::mappingRequestID, {}};
  Value<bool> storageReady_{Field::storageReady, false};
  Value<std::map<core::Uuid, Peer>> peers_{Field::peers, {}};
  Value<std::optional<core::Uuid>> pending_{Field::pending, std::nullopt};
  Value<std::optional<core::Uuid>> active_{Field::active, std::nullopt};
  Value<bool> legacyInputWasRevoked_{Field::legacyInputWasRevoked, false};
  Value<std::uint32_t> inputEpoch_{Field::inputEpoch, 1};

  // Plain configuration and components.
  HostStore store_;
  bool systemIntegration_ = true;
  // Whether this desktop offers a curtain at all.
  bool curtainOffered_ = true;
  bool curtainAllowed() const { return allowCurtain_.get() && curtainOffered_; }
  bool autoStart_ = true;
  bool loopbackOnly_ = false;
  double externalReadinessTimeout_ = 3.0;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<TailscaleControlling> tailscale_;
  std::shared_ptr<SystemEvents> systemEvents_;
  std::function<double()> mediaUptime_;
  std::function<void()> returnFreedMemory_;
  std::function<core::ClientVideoLimits()> videoConditions_;
  std::function<void(core::TransportChannel&, const core::VideoPacket&, std::function<void(bool)>)>
      submitVideo_;
  std::function<void(core::TransportChannel&, const core::AudioPacket&, std::function<void(bool)>)>
      submitAudio_;
  std::function<std::optional<std::string>()> signalingURLProvider_;
  std::shared_ptr<DirectPortMapping> mapper_;
  std::shared_ptr<P2PSignalingResponding> signalingResponder_;
  std::shared_ptr<HostPresencePublishing> presencePublisher_;
  std::function<std::optional<WallpaperThumbnail>()> customWallpaperProvider_;
  std::shared_ptr<InputSourceControlling> inputSourceController_;
  std::shared_ptr<MonitorCurtainControlling> curtainController_;
  std::shared_ptr<AudioOutputIsolator> audioIsolator_;
  std::shared_ptr<ScreenCaptureProbing> captureProbe_;
  std::shared_ptr<UpdateChecking> updateChecker_;
  std::shared_ptr<UpdateDownloading> updateDownloader_;
  std::function<bool(const std::filesystem::path&)> openInstaller_;
  std::function<bool(std::function<void()>)> runBlocking_;
  bool openingInstaller_ = false;
  std::shared_ptr<ScreenCapturing> capture_;
  std::shared_ptr<InputController> input_;
  std::shared_ptr<ClipboardSharing> clipboard_;
  // Numbers the clipboard requests, so that a late answer finds its own.
  std::uint64_t clipboardRequests_ = 0;
  std::shared_ptr<WallpaperThumbnailPublishing> wallpaperPublisher_;
  ListenerMaker makeListener_;
  std::shared_ptr<ServiceAdvertising> advertiser_;
  std::shared_ptr<DesktopPermissions> permissions_;
  std::shared_ptr<SleepInhibiting> sleepInhibitor_;
  std::shared_ptr<LoginItem> loginItem_;
  std::function<std::vector<std::string>()> localIPv4Addresses_;
  std::function<std::vector<std::string>()> localIPv6NetworksProvider_;
  std::vector<std::string> localIPv6Networks_;
  std::optional<core::MainQueue::TimePoint> localIPv6NetworksReadAt_;
  std::function<std::size_t()> screenCount_;
  std::function<core::Expected<core::Bytes, core::ConnectError>()> randomSecret_;
  std::function<std::optional<core::Bytes>(const core::Bytes&, const core::Uuid&)> clientPresenceSecret_;
  std::shared_ptr<TrustedListener> trustedListener_;
  // Room for many more sources than a flood from thousands of addresses
  // brings, so that none of them is forgotten while its window runs.
  core::ConnectionAdmission connectionAdmission_{6, 16384, 60.0};
  // The most peers held at once since the table was last empty; from this
  // many on, the memory freed when it empties is handed back.
  static constexpr std::size_t floodPeers = 64;
  std::size_t peersPeak_ = 0;
  std::shared_ptr<LockedCandidateSnapshot> candidateSnapshot_ = std::make_shared<LockedCandidateSnapshot>();

  // Tasks, timers and system hooks.
  std::shared_ptr<Task> mediaTask_;
  std::shared_ptr<Task> wallpaperRefreshTask_;
  std::shared_ptr<Task> directWallpaperTask_;
  std::shared_ptr<Task> externalEnableTask_;
  std::shared_ptr<Task> updateDownloadTask_;
  std::shared_ptr<UpdateTransferControl> updateDownloadControl_;
  std::unique_ptr<SleepInhibiting::Token> sleepToken_;
  core::TimerHandle heartbeat_;
  core::TimerHandle adaptationTimer_;
  core::TimerHandle presenceRefreshTimer_;
  // The last record handed to the publisher, without its time stamp, and for whom.
  std::optional<PresenceSnapshot> lastPresenceRecord_;
  std::vector<core::TrustedDevice> lastPresenceDevices_;
  std::vector<std::unique_ptr<SystemEvents::Subscription>> observers_;
  std::function<std::optional<core::CachedMacInfo>()> macInfo_;
  SessionMedia media_;
  // The open invitation's listener, timer, credential and secret.
  std::unique_ptr<PairingCoordinator> pairing_;
};

}  // namespace kestrune
