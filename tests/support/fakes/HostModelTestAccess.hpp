/*
 * Gives tests a thin handle on one HostModel, keeping nothing itself but a reference. Getters read
 * the model on each call, so ask again after an operation instead of relying on an earlier result.
 * Operations forward to the model's own methods and have their real effects, while
 * setActiveSession and setStorageReady assign one field each. To drive the stream operations, a
 * peer has to be in peers() before activateSession, which ignores unknown IDs.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/model/HostModel.hpp"

namespace kestrune::test {

// What tests see of the model beyond the views' face: its internal state and
// the operations the model otherwise reaches only through its components.
class HostModelTestAccess {
 public:
  // Binds to the model without owning it, so the model has to outlive this handle.
  explicit HostModelTestAccess(HostModel& model) : model_(model) {}

  // ---- Internal state -------------------------------------------------------
  const std::map<core::Uuid, HostPeer>& peers() const { return model_.peers_.get(); }
  const std::optional<core::Uuid>& pending() const { return model_.pending_.get(); }
  // Empty when no session is held. setActiveSession can fill it with an ID that has no entry in
  // peers(), so check before looking the peer up.
  const std::optional<core::Uuid>& active() const { return model_.active_.get(); }
  const core::Uuid& hostID() const { return model_.hostID_.get(); }
  bool storageReady() const { return model_.storageReady_.get(); }
  const std::optional<core::SecretBytes>& presenceMasterSecret() const {
    return model_.presenceMasterSecret_.get();
  }
  const HostPresenceState& presenceState() const { return model_.presenceState_.get(); }
  bool holdsKeepAwake() const { return model_.sleepAssertion_.get(); }
  const std::vector<core::RemoteDisplay>& displays() const { return model_.displays_.get(); }
  const std::optional<std::uint32_t>& selectedDisplay() const { return model_.selectedDisplay_.get(); }
  const std::optional<core::ConnectionEndpoint>& automaticExternalEndpoint() const {
    return model_.automaticExternalEndpoint_.get();
  }
  std::uint64_t directRevision() const { return model_.directRevision_.get(); }
  // The stored value, which may be empty; currentDirectEndpointState() asks the model's method
  // instead and returns a state every time.
  const std::optional<core::DirectEndpointState>& directState() const { return model_.directState_.get(); }
  core::DirectEndpointState currentDirectEndpointState() const { return model_.currentDirectEndpointState(); }
  bool hasPerformedInitialUpdateCheck() const { return model_.hasPerformedInitialUpdateCheck_.get(); }
  const core::Uuid& mappingRequestID() const { return model_.mappingRequestID_.get(); }
  const std::optional<WallpaperThumbnail>& currentWallpaperThumbnail() const {
    return model_.currentWallpaperThumbnail_.get();
  }
  bool loopbackOnly() const { return model_.loopbackOnly_; }
  // Dereferenced without a check, so the model must already hold a listener. The reference is
  // mutable although the method is const: calls through it act on the model's own listener.
  TrustedListener& trustedListener() const { return *model_.trustedListener_; }
  bool hasHeartbeat() const { return model_.heartbeat_.isActive(); }
  bool hasAdaptationTimer() const { return model_.adaptationTimer_.isActive(); }
  std::size_t observerCount() const { return model_.observers_.size(); }
  std::optional<std::string> signalingURL() const { return model_.signalingURL(); }
  // Calls the model's method and returns plain bytes by value, whereas presenceMasterSecret()
  // reads the stored SecretBytes field.
  std::optional<core::Bytes> presenceSecret() const { return model_.presenceSecret(); }
  // The state is passed in, so a test can ask for the snapshot of a state other than the one in
  // presenceState().
  PresenceSnapshot makePresenceSnapshot(HostAvailabilityState state) const {
    return model_.makePresenceSnapshot(state);
  }
  SignalingCandidateProvider p2pCandidates() const { return model_.p2pCandidates(); }

  // The components held.
  const std::shared_ptr<DirectPortMapping>& mapper() const { return model_.mapper_; }
  const std::shared_ptr<P2PSignalingResponding>& signalingResponder() const {
    return model_.signalingResponder_;
  }
  const std::shared_ptr<HostPresencePublishing>& presencePublisher() const {
    return model_.presencePublisher_;
  }
  const std::shared_ptr<InputSourceControlling>& inputSourceController() const {
    return model_.inputSourceController_;
  }
  const std::shared_ptr<MonitorCurtainControlling>& curtainController() const {
    return model_.curtainController_;
  }
  const std::shared_ptr<ScreenCaptureProbing>& captureProbe() const { return model_.captureProbe_; }
  const std::shared_ptr<UpdateChecking>& updateChecker() const { return model_.updateChecker_; }
  const std::shared_ptr<UpdateDownloading>& updateDownloader() const { return model_.updateDownloader_; }

  // The session's media state.
  bool hasMediaTask() const { return model_.mediaTask_ != nullptr; }
  // This and the other values taken from media_ are plain fields read directly;
  // legacyInputWasRevoked_ and inputEpoch_ sit outside that struct, behind get().
  bool mediaReady() const { return model_.media_.mediaReady; }
  bool legacyInputWasRevoked() const { return model_.legacyInputWasRevoked_.get(); }
  std::uint32_t inputEpoch() const { return model_.inputEpoch_.get(); }
  std::uint64_t mediaRevision() const { return model_.media_.mediaRevision; }
  const std::optional<std::uint32_t>& requestedDisplay() const { return model_.media_.requestedDisplay; }
  const std::optional<core::PixelSize>& latestRequestedViewport() const {
    return model_.media_.latestRequestedViewport;
  }
  const std::optional<MediaRequest>& pendingMedia() const { return model_.media_.pendingMedia; }
  const std::optional<MediaRequest>& currentMedia() const { return model_.media_.currentMedia; }
  const std::optional<MediaRequest>& lastMedia() const { return model_.media_.lastMedia; }
  const std::optional<core::Uuid>& captureOwner() const { return model_.media_.captureOwner; }
  std::uint64_t captureRevision() const { return model_.media_.captureRevision; }
  const std::optional<core::StreamDescription>& appliedConfiguration() const {
    return model_.media_.appliedConfiguration;
  }
  const std::optional<core::Uuid>& videoInFlight() const { return model_.media_.videoInFlight; }
  // Counts the audio IDs still held as in flight; videoInFlight() holds at most one ID.
  std::size_t audioInFlightCount() const { return model_.media_.audioInFlightIDs.size(); }
  std::uint64_t audioPacketsDropped() const { return model_.media_.audioPacketsDropped; }
  const core::VideoAdaptationController& networkController() const { return model_.media_.networkController; }
  const core::VideoSafetyController& safetyController() const { return model_.media_.safetyController; }

  // ---- Operations -----------------------------------------------------------
  static core::ConnectionRoute classifyRoute(const std::string& host) {
    return HostModel::classifyRoute(host);
  }
  static std::string admissionHost(const std::string& host,
                                   const std::vector<std::string>& localNetworks = {}) {
    return HostModel::admissionHost(host, localNetworks);
  }
  void setAddress(std::string value) { model_.setAddress(std::move(value)); }
  // Marks a session as held (or none) without a device behind it, for the
  // parts of the model that only ask whether one is.
  void setActiveSession(std::optional<core::Uuid> id) { model_.assign(model_.active_, std::move(id)); }
  // As if the launch had not been able to read the keychain: no public
  // operation leads there once storage was read.
  void setStorageReady(bool ready) { model_.assign(model_.storageReady_, ready); }
  void acceptConnection(IncomingConnection connection, bool invitation) {
    // The connection is handed on by move; a caller that moved its own in has nothing left to use.
    model_.acceptConnection(std::move(connection), invitation);
  }
  // As the signaling responder hands over the direct channel of a device's offer.
  void handOverDirectChannel(std::shared_ptr<core::TransportChannel> channel, const core::Uuid& deviceID) {
    // Moves only this parameter's shared_ptr; a test that passed a copy still co-owns the channel
    // and can go on watching it.
    model_.handleIncomingP2PChannel(std::move(channel), deviceID);
  }
  void removePeer(const core::Uuid& peerID) { model_.removePeer(peerID); }
  void refreshPermissions() { model_.refreshPermissions(); }
  void refreshDisplays() { model_.refreshDisplays(); }
  void refreshDisplays(std::function<void()> completion) { model_.refreshDisplays(std::move(completion)); }
  // Invoked directly on the caller's thread, without waiting for the timer that hasHeartbeat()
  // reports on.
  void heartbeat() { model_.heartbeat(); }
  void adaptationTick() { model_.adaptationTick(); }
  void handleWake() { model_.handleWake(); }
  void handleScreenParametersChange() { model_.handleScreenParametersChange(); }
  void handleStart(const core::Uuid& peerID, const core::Message& message) {
    // Bypasses handleMessage and gives the message straight to this handler; activateSession can
    // set up the peer first.
    model_.handleStart(peerID, message);
  }
  void handleViewport(const core::Uuid& peerID, const core::Message& message) {
    model_.handleViewport(peerID, message);
  }
  void handleKeyframeRequest(const core::Uuid& peerID) { model_.handleKeyframeRequest(peerID); }
  // A message from a peer, as its channel would deliver it.
  void handleMessage(const core::Message& message, const core::Uuid& peerID) {
    // The message comes first here, the reverse of handleStart and handleViewport.
    model_.handleMessage(message, peerID);
  }
  void replanMedia() { model_.replanMedia(); }

  // Makes an admitted peer the authenticated session holder without a login,
  // for tests that drive the stream operations directly.
  void activateSession(const core::Uuid& peerID, const std::function<void(HostPeer&)>& configure);

 private:
  // A reference, not a copy: handles made for the same model see and change the same state.
  HostModel& model_;
};

// Test access to a model: inside(*model).peers().
inline HostModelTestAccess inside(HostModel& model) {
  // Returned by value and cheap to make per call; the handle is only a way in, and the model's
  // state does not depend on its lifetime.
  return HostModelTestAccess(model);
}

}  // namespace kestrune::test
