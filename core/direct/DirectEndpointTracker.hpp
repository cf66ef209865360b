#pragma once

#include <cstdint>
#include <optional>

#include "core/base/Uuid.hpp"
#include "core/direct/DirectEndpointState.hpp"

namespace kestrune::core {

// The device's memory of the newest direct-endpoint announcement: the first
// valid state it sees, then only strictly larger revisions of that
// generation. Another generation is refused until the tracker is reset, so a
// replayed or foreign announcement cannot move the device's target.
class DirectEndpointTracker {
 public:
  // Whether the state was taken; a refused state changes nothing.
  bool accept(const DirectEndpointState& state);
  void reset();

  const std::optional<Uuid>& generation() const { return generation_; }
  const std::optional<std::uint64_t>& revision() const { return revision_; }

 private:
  std::optional<Uuid> generation_;
  std::optional<std::uint64_t> revision_;
};

}  // namespace kestrune::core
