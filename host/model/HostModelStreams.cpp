// Stream requests of the session holder (`start`, `viewport`, `keyframeRequest`)
// and the media request they all lead to.
#include <algorithm>

#include "core/protocol/SessionFeatures.hpp"
#include "core/video/AdaptiveVideoPlan.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

// Checks what the session holder asks of the stream and turns it into a single media request.
// handleStart and handleViewport validate first and change state afterwards, so a message refused
// by those checks closes the channel without touching the preferences or media_. Both then call
// requestMedia, which combines the peer's abilities with the host, network and safety conditions.
// A request for the stream that is already pending or running is dropped; a different one raises
// the media revision, marks the old run as not ready and goes to startMediaTask. Keyframe requests
// take a separate path with a minimum interval.
constexpr std::int64_t minimumViewportSide = 2;
constexpr std::int64_t maximumViewportSide = 8192;
// Counted in bytes, not characters: a token of 64 bytes passes and one of 65 fails the whole list.
constexpr std::size_t maximumCapabilityBytes = 64;

// A missing viewport is invalid, and both limits are themselves allowed: 8192 by 2 passes, 8193 by
// 2 does not.
bool isValidViewport(const std::optional<core::PixelSize>& viewport) {
  auto inRange = [](std::int64_t side) { return side >= minimumViewportSide && side <= maximumViewportSide; };
  return viewport && inRange(viewport->width) && inRange(viewport->height);
}

bool lists(const std::vector<std::string>& capabilities, std::string_view token) {
  return std::find(capabilities.begin(), capabilities.end(), token) != capabilities.end();
}

void closeChannel(const HostPeer& peer) {
  if (peer.channel) peer.channel->close();
}

}  // namespace

// Fields that are absent pass; a field that is present must fit what the peer supports. A peer
// without adaptive video may send only legacy-compatible preferences and no video limits at all.
bool HostModel::isValidStartRequest(const core::Message& message, const Peer& peer) const {
  if (message.preferences) {
    if (!peer.supportsSessionFeatures) return false;
    const bool acceptable = peer.supportsAdaptiveVideo ? message.preferences->isValid()
                                                       : message.preferences->isLegacyCompatible();
    if (!acceptable) return false;
  }
  if (message.clientVideoLimits) {
    if (!peer.supportsAdaptiveVideo) return false;
    const auto& limits = *message.clientVideoLimits;
    // Both ends count as valid, so 1 and 120 frames pass while 0 and 121 are refused.
    if (limits.maximumFramesPerSecond &&
        (*limits.maximumFramesPerSecond < 1 || *limits.maximumFramesPerSecond > 120))
      return false;
    if (limits.thermalState && (*limits.thermalState < 0 || *limits.thermalState > 3)) return false;
  }
  return true;
}

// A missing list and an empty one are both valid but mean different things to negotiateHEVC: the
// first changes nothing, the second withdraws HEVC.
bool HostModel::isValidCapabilityList(const std::optional<std::vector<std::string>>& capabilities) {
  if (!capabilities) return true;
  if (capabilities->size() > maximumCapabilities) return false;
  return std::all_of(capabilities->begin(), capabilities->end(),
                     [](const std::string& token) { return token.size() <= maximumCapabilityBytes; });
}

// Can only take abilities away. A peer with both that now lists just hevcV1 keeps HEVC and loses
// 4:4:4, while one that never had HEVC does not gain it by listing it.
void HostModel::negotiateHEVC(const std::optional<std::vector<std::string>>& capabilities,
                              const core::Uuid& peerID) {
  const auto it = peers_.get().find(peerID);
  if (!capabilities || it == peers_.get().end() || !it->second.supportsSessionFeatures) return;
  const bool keepHEVC = lists(*capabilities, core::SessionFeatures::hevcV1);
  // Tied to plain HEVC, so a list naming only the 4:4:4 token keeps neither.
  const bool keepHEVC444 = keepHEVC && lists(*capabilities, core::SessionFeatures::hevc444V1);
  const auto& peer = it->second;
  // Peers are changed only if something is really lost, which spares observers an empty
  // notification.
  if ((peer.supportsHEVC && !keepHEVC) || (peer.supportsHEVC444 && !keepHEVC444)) {
    peers_.mutate(
        [&](auto& peers) {
          auto& changed = peers.at(peerID);
          changed.supportsHEVC = changed.supportsHEVC && keepHEVC;
          changed.supportsHEVC444 = changed.supportsHEVC444 && keepHEVC444;
        },
        notify_);
  }
}

void HostModel::handleStart(const core::Uuid& peerID, const core::Message& message) {
  const auto it = peers_.get().find(peerID);
  if (it == peers_.get().end()) return;
  const auto& peer = it->second;
  const auto& displays = displays_.get();
  const bool listed =
      message.displayID && std::any_of(displays.begin(), displays.end(),
                                       [&](const auto& display) { return display.id == *message.displayID; });
  // Past this check displayID and viewport are known to hold values, which the dereferences below
  // rely on.
  if (!listed || !isValidViewport(message.viewport) || !isValidStartRequest(message, peer) ||
      !isValidCapabilityList(message.capabilities) ||
      (message.capabilities && !peer.supportsSessionFeatures) ||
      (message.audioEnabled && !peer.supportsSessionFeatures)) {
    return closeChannel(peer);
  }
  const auto displayID = *message.displayID;
  const auto viewport = *message.viewport;

  negotiateHEVC(message.capabilities, peerID);
  // Must be compared before the mutation below overwrites the stored profile.
  if (message.preferences && message.preferences->profile != peer.preferences.profile) {
    // A new profile starts the congestion history over.
    media_.networkController = {};
  }
  if (message.preferences || message.clientVideoLimits || message.audioEnabled) {
    peers_.mutate(
        [&](auto& peers) {
          auto& changed = peers.at(peerID);
          if (message.preferences) changed.preferences = *message.preferences;
          if (message.clientVideoLimits) changed.clientLimits = message.clientVideoLimits;
          // The wish is stored already combined with the owner's permission. A device that asks
          // while sound is not allowed is stored as not wanting it, and has to ask again once it
          // is.
          if (message.audioEnabled) changed.wantsAudio = *message.audioEnabled && allowSystemAudio_.get();
        },
        notify_);
  }

  // Kept from before the overwrite, to see whether a raised curtain must move. On a first start it
  // is empty, which differs from any display ID, so the curtain is activated again.
  const auto previousDisplay = media_.requestedDisplay;
  media_.requestedDisplay = std::optional<std::uint32_t>(displayID);
  media_.latestRequestedViewport = std::optional<core::PixelSize>(viewport);

  if (curtainEnabled_.get()) {
    if (!curtainAllowed()) {
      deactivateCurtain(true);
    } else if (previousDisplay != displayID || !curtainController_ || !curtainController_->isActive()) {
      if (curtainController_ && curtainController_->activate(displayID)) {
        // Keep the moved curtain out of the picture; the stream may already run.
        queue_.post([self = shared_from_this()] {
          if (self->capture_ && self->curtainController_) {
            self->capture_->updateExcludedWindows(self->curtainController_->windowNumbers(), [] {});
          }
        });
        sendCurtainState();
      } else {
        deactivateCurtain(true);
      }
    }
  }

  // Has to come before requestMedia, which reads the safety level for its plan.
  updateSafetyLevel(peerID);
  requestMedia(peerID, displayID, viewport);
}

void HostModel::handleViewport(const core::Uuid& peerID, const core::Message& message) {
  const auto it = peers_.get().find(peerID);
  if (it == peers_.get().end()) return;
  // A viewport change carries nothing else, and needs a stream to change.
  if (!isValidViewport(message.viewport) || !media_.requestedDisplay || message.preferences ||
      message.clientVideoLimits) {
    return closeChannel(it->second);
  }
  // Remembered beyond this call, because later changes such as a sound setting rebuild the stream
  // from it.
  media_.latestRequestedViewport = message.viewport;
  requestMedia(peerID, *media_.requestedDisplay, *message.viewport);
}

void HostModel::handleKeyframeRequest(const core::Uuid& peerID) {
  if (media_.mediaReady && media_.captureOwner == peerID) requestKeyframe();
}

// A refused request does not move the time stamp, so steady asking cannot postpone the next
// keyframe. With an interval of 2 and a grant at 10, a request at 11 is dropped and one at 12 goes
// through.
void HostModel::requestKeyframe() {
  const double now = mediaNow();
  if (now - media_.lastKeyframeRequestAt < keyframeRequestInterval) return;
  media_.lastKeyframeRequestAt = now;
  if (capture_) capture_->requestKeyframe();
}

void HostModel::requestMedia(const core::Uuid& peerID, std::uint32_t display, core::PixelSize viewport) {
  const auto it = peers_.get().find(peerID);
  // Only the session holder may shape the stream; a call for another peer ends without effect.
  if (it == peers_.get().end() || active_.get() != peerID) return;
  const auto& peer = it->second;
  const auto host = currentVideoConditions();
  const auto network = media_.networkController.level;
  const auto safety = media_.safetyController.level;

  // Stays empty for peers without adaptive video. For the others a vanished display or an
  // impossible plan closes the channel.
  std::optional<core::AdaptiveVideoPlan> plan;
  if (peer.supportsAdaptiveVideo) {
    const auto& displays = displays_.get();
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&](const auto& entry) { return entry.id == display; });
    if (found == displays.end()) return closeChannel(peer);
    plan = core::AdaptiveVideoPlan::plan(found->width, found->height, viewport, peer.clientLimits,
                                         found->refreshRate, host, network, safety, frameRateCeiling,
                                         peer.preferences);
    if (!plan) return closeChannel(peer);
  }

  MediaRequest request;
  request.peerID = peerID;
  request.display = display;
  request.viewport = viewport;
  request.preferences = peer.preferences;
  request.audio = peer.supportsSessionFeatures && peer.wantsAudio && allowSystemAudio_.get();
  request.adaptive = peer.supportsAdaptiveVideo;
  request.client = peer.clientLimits;
  request.host = host;
  request.network = network;
  request.safety = safety;
  request.plan = std::move(plan);
  // Takes the best codec the peer still has after negotiateHEVC: 4:4:4 first, then plain HEVC,
  // with H.264 left for the rest.
  request.videoCodec = peer.supportsHEVC444 ? core::VideoCodec::hevc444
                       : peer.supportsHEVC  ? core::VideoCodec::hevc
                                            : core::VideoCodec::h264;
  request.audioCodec = peer.supportsAudioAACELD ? core::AudioCodec::aacELD : core::AudioCodec::pcm16;

  // Nothing that matters changed: restart nothing.
  const auto& pending = media_.pendingMedia;
  const auto& current = media_.currentMedia;
  const auto& last = media_.lastMedia;
  // A pending request outranks the running one in this comparison. If A runs, B is pending and A
  // is asked for again, the request differs from B and goes on to replace it.
  if (pending) {
    if (pending->describesSameStream(request)) return;
  } else if (current && current->revision == media_.mediaRevision && current->describesSameStream(request)) {
    return;
  } else if (last && media_.mediaReady && last->describesSameStream(request)) {
    return;
  }

  // The number changes before the request is stored, so the request carries the new revision and a
  // current run with the old one no longer counts as the same stream.
  ++media_.mediaRevision;
  notifyMediaRevision();
  request.revision = media_.mediaRevision;
  media_.pendingMedia = std::move(request);

  // Nothing of the old run reaches the device from here on.
  media_.captureOwner = std::optional<core::Uuid>();
  // With this cleared and no owner, input, clipboard and keyframe requests are refused until the
  // new run is ready.
  media_.mediaReady = false;
  media_.appliedConfiguration = std::optional<core::StreamDescription>();
  // The device's own release of a held key would now be dropped by handleInput, so everything is
  // let go here.
  if (input_) input_->releaseAll();
  startMediaTask();
}

}  // namespace kestrune
