// Media: the capture runs of a session. The requests, the media task and the
// adaptation come with the media work; these members keep their callers'
// contracts until then.
#include "host/HostModel.hpp"

namespace kestrune {

void HostModel::startMediaTask() {
  // No request can be queued before the media requests exist: nothing to start.
  if (mediaTask_ || !pendingMedia_.get()) return;
}

void HostModel::replanMedia() {
  // Needs a session and a stream request, which only the media work creates.
  if (!active_.get() || !requestedDisplay_.get() || !latestRequestedViewport_.get()) return;
}

void HostModel::adaptationTick() {
  const auto* peer = sessionPeer();
  if (!peer || !peer->supportsAdaptiveVideo) return;
}

}  // namespace kestrune
