/*
 * A lower report starts a wait in recoveryAt; a report at or above the current level clears it,
 * and a different lower level restarts it.
 */
#include "core/video/VideoSafetyController.hpp"

#include <cmath>

namespace kestrune::core {

bool VideoSafetyController::update(std::int64_t observedLevel, double time) {
  if (observedLevel < 0 || observedLevel > 2 || !std::isfinite(time) || time < 0) return false;
  if (lastTime) {
    if (time < *lastTime) return false;
    // Clearing recoveryAt alone is enough: the next lower report starts a new wait even when
    // recoveryLevel still matches.
    if (time - *lastTime > observationGap) recoveryAt.reset();
  }
  lastTime = time;

  if (observedLevel >= level) {
    recoveryAt.reset();
    recoveryLevel.reset();
    const bool changed = observedLevel != level;
    level = observedLevel;
    return changed;
  }
  if (!recoveryLevel || *recoveryLevel != observedLevel || !recoveryAt) {
    recoveryAt = time;
    recoveryLevel = observedLevel;
  }
  if (time - *recoveryAt < recoveryTime) return false;
  level = observedLevel;
  recoveryAt.reset();
  recoveryLevel.reset();
  return true;
}

}  // namespace kestrune::core
