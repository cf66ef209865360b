/*
 * Reads the release out of an update state; states other than available and deferred carry none
 * and give nullopt.
 */
#include "host/update/UpdateChecking.hpp"

namespace kestrune {

std::optional<MacReleaseManifest> UpdateState::manifest() const {
  if (const auto* available = std::get_if<Available>(&value)) return available->manifest;
  if (const auto* deferred = std::get_if<DeferredDuringSession>(&value)) return deferred->manifest;
  return std::nullopt;
}

}  // namespace kestrune
