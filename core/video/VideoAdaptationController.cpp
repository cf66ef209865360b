/*
 * Moves a level between 0 and 2 once slow or fast observations have lasted long enough.
 * evidenceKind and evidenceAt describe the current run, lastTime detects pauses, and changedAt
 * spaces the changes. A metric from 0.05 to 0.1 inclusive ends the run.
 */
#include "core/video/VideoAdaptationController.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::core {

bool VideoAdaptationController::update(double metric, bool reset, double time) {
  if (!std::isfinite(time) || time < 0) return false;
  if (lastTime && time < *lastTime) return false;
  if (!reset && (!std::isfinite(metric) || metric < 0)) return false;

  const auto discardEvidence = [this] {
    evidenceAt.reset();
    evidenceKind = 0;
  };
  // Observations separated by a pause say nothing about each other.
  if (lastTime && time - *lastTime > evidenceGap) discardEvidence();
  lastTime = time;
  if (reset) {
    discardEvidence();
    return false;
  }

  std::int64_t kind = 0;
  double needed = 0;
  if (metric > slowObservation) {
    kind = 1;
    needed = raiseEvidence;
  } else if (metric < fastObservation) {
    kind = -1;
    needed = lowerEvidence;
  } else {
    discardEvidence();
    return false;
  }
  // A new direction starts its run at this observation: slow from 10 s on can raise the level at
  // 12 s.
  if (evidenceKind != kind) {
    evidenceAt = time;
    evidenceKind = kind;
  } else if (!evidenceAt) {
    return false;
  }

  if (time - *evidenceAt < needed) return false;
  // The run is kept while waiting, so the change can follow as soon as 5 s have passed.
  if (changedAt && time - *changedAt < leastTimeBetweenChanges) return false;
  const std::int64_t next = std::clamp<std::int64_t>(level + kind, 0, 2);
  if (next == level) return false;
  level = next;
  changedAt = time;
  // The next step of the same kind needs the full evidence time again.
  evidenceAt = time;
  return true;
}

}  // namespace kestrune::core
