#pragma once

#include <cstddef>
#include <vector>

#include "core/direct/DirectConnectionCandidate.hpp"
#include "core/trust/TrustedHost.hpp"

namespace kestrune::core {

// The device's ordered list of addresses to try for a paired host.
namespace DirectConnectionPlan {

inline constexpr std::size_t maximumCandidates = 3;

// The LAN address, then the automatically mapped public endpoint (only when
// it is a public IPv4 address), then the configured one; invalid entries and
// repeats of a host (ignoring letter case) and port are left out.
std::vector<DirectConnectionCandidate> candidates(const TrustedHost& host);

}  // namespace DirectConnectionPlan

}  // namespace kestrune::core
