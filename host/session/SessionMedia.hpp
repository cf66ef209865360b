#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core/base/Uuid.hpp"
#include "core/protocol/PixelSize.hpp"
#include "core/protocol/StreamDescription.hpp"
#include "core/video/VideoAdaptationController.hpp"
#include "core/video/VideoSafetyController.hpp"
#include "host/session/MediaRequest.hpp"

namespace kestrune {

// The media state of the one session: its requests, the capture run that
// serves them, the packets in flight and the adaptation controllers. No view
// shows any of it, so it is plain state; the host model owns one and resets
// it when the session ends.
struct SessionMedia {
  // Raised for every request and at every session end, so that any capture
  // run, configuration, frame or completion of an older one is stale.
  std::uint64_t mediaRevision = 0;
  // The request revision the current capture run was started for.
  std::uint64_t captureRevision = 0;
  // The peer whose request the capture run serves.
  std::optional<core::Uuid> captureOwner;
  // The run's stream configuration has been applied and sent.
  bool mediaReady = false;
  std::optional<core::StreamDescription> appliedConfiguration;

  // What the session holder asked for last.
  std::optional<std::uint32_t> requestedDisplay;
  std::optional<core::PixelSize> latestRequestedViewport;
  // Waiting for the media task, being applied by it, and last applied.
  std::optional<MediaRequest> pendingMedia;
  std::optional<MediaRequest> currentMedia;
  std::optional<MediaRequest> lastMedia;

  // One video packet at a time, measured from its hand-over to the channel.
  std::optional<core::Uuid> videoInFlight;
  std::optional<double> videoBeganAt;
  std::optional<std::uint64_t> videoDeliveryRevision;
  // Each sound packet on its way, with its length in seconds.
  std::map<core::Uuid, double> audioInFlightIDs;
  double audioSecondsInFlight = 0;
  // Sound packets of this session left out because too much was on its way.
  std::uint64_t audioPacketsDropped = 0;
  double lastKeyframeRequestAt = -std::numeric_limits<double>::infinity();

  core::VideoAdaptationController networkController;
  core::VideoSafetyController safetyController;

  // The session ended: everything goes back to its start, the revision moves
  // on (so nothing of the old session counts) and the capture run's revision
  // stays with the run.
  void reset() {
    const auto nextRevision = mediaRevision + 1;
    const auto runRevision = captureRevision;
    *this = SessionMedia();
    mediaRevision = nextRevision;
    captureRevision = runRevision;
  }
};

}  // namespace kestrune
