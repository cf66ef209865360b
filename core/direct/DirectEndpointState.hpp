#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune::core {

// One announcement of the host's automatically mapped public endpoint.
// Revisions only grow within a generation; a state without a mapped
// endpoint still carries the host's current generation and revision.
struct DirectEndpointState {
  Uuid generation;
  std::uint64_t revision = 0;
  std::optional<ConnectionEndpoint> endpoint;

  // No endpoint, or a valid host that is a public IPv4 address and a port.
  bool isValid() const;

  static DirectEndpointState fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const DirectEndpointState&, const DirectEndpointState&) = default;
};

}  // namespace kestrune::core
