/*
 * Keeps the last accepted generation and revision, written together only after every check has
 * passed.
 */
#include "core/direct/DirectEndpointTracker.hpp"

namespace kestrune::core {

bool DirectEndpointTracker::accept(const DirectEndpointState& state) {
  if (!state.isValid()) return false;
  if (generation_) {
    if (*generation_ != state.generation) return false;
    // After revision 5, another 5 or a 4 is refused.
    if (revision_ && *revision_ >= state.revision) return false;
  }
  generation_ = state.generation;
  revision_ = state.revision;
  return true;
}

void DirectEndpointTracker::reset() {
  generation_.reset();
  revision_.reset();
}

}  // namespace kestrune::core
