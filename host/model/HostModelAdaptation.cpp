// The adaptation tick: both ends' thermal and power state feed the safety
// level, a video packet stuck on the way feeds the congestion level, and the
// stream is planned again when either level or this machine's conditions move.
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

std::int64_t hostSafetyLevel(const core::ClientVideoLimits& conditions) {
  const auto thermal = conditions.thermalState;
  if (!thermal || *thermal < 2) return conditions.lowPowerMode ? 1 : 0;
  return *thermal == 3 ? 2 : 1;
}

}  // namespace

void HostModel::updateSafetyLevel(const core::Uuid& peerID) {
  const auto it = peers_.get().find(peerID);
  if (it == peers_.get().end() || !it->second.supportsAdaptiveVideo) return;
  const double now = mediaNow();
  auto level = hostSafetyLevel(currentVideoConditions());
  if (const auto& device = it->second.clientLimits) {
    if (device->thermalState == 3) {
      level = 2;
    } else if ((device->thermalState && *device->thermalState >= 2) || device->lowPowerMode) {
      level = std::max<std::int64_t>(level, 1);
    }
  }
  // Observers hear of the controller only when its state moved.
  auto controller = media_.safetyController;
  controller.update(level, now);
  media_.safetyController = std::move(controller);
}

void HostModel::adaptationTick() {
  const auto* peer = sessionPeer();
  if (!peer || !peer->supportsAdaptiveVideo) return;
  const auto peerID = peer->id;
  const bool automatic = peer->preferences.profile == core::VideoQualityProfile::automatic;

  const auto oldLevel = media_.safetyController.level;
  updateSafetyLevel(peerID);
  const bool safetyMoved = media_.safetyController.level != oldLevel;

  const auto& began = media_.videoBeganAt;
  const auto& deliveryRevision = media_.videoDeliveryRevision;
  if (automatic && began && media_.videoInFlight && deliveryRevision &&
      *deliveryRevision == media_.mediaRevision) {
    const double now = mediaNow();
    const double age = now - *began;
    if (age > slowVideoAge) {
      auto controller = media_.networkController;
      const bool congestionMoved = controller.update(age, false, now);
      media_.networkController = std::move(controller);
      if (congestionMoved || safetyMoved) return replanMedia();
      return replanIfConditionsMoved();
    }
  }
  if (safetyMoved) return replanMedia();
  replanIfConditionsMoved();
}

void HostModel::replanIfConditionsMoved() {
  const auto conditions = currentVideoConditions();
  const auto& request = media_.currentMedia ? media_.currentMedia : media_.lastMedia;
  if (!request || request->host == conditions) return;
  replanMedia();
}

}  // namespace kestrune
