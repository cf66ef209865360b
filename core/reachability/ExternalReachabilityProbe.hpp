#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/direct/ConnectionEndpoint.hpp"
#include "core/reachability/ExternalReadinessReport.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::core {

// The device's check, before it tries a connection, of whether the current
// network can reach a host from outside: a STUN probe of the network's public
// mapping and a health request to the signaling server, joined into a report.
// These are its rules; ExternalReachabilityRun runs it over the network.
namespace ExternalReachabilityProbe {

// 3 s for a time-out that is not a number; otherwise limited to 0.25 ... 10 s.
double effectiveTimeout(double timeout);
// Each of the first two servers gets an equal share of the time-out, at least 0.15 s.
double timeoutPerServer(double timeout, std::size_t serverCount);
// The signaling server's health address: its base path with "/health"
// appended, always over https (http only for a loopback server when allowed).
std::optional<std::string> healthURL(std::string_view signalingURL, bool allowLoopbackInsecure);
// Milliseconds from seconds, rounded half away from zero; below 1 is 0.
long long roundTripMillis(double seconds);
ExternalReadinessReport makeReport(NATMappingBehavior natBehavior,
                                   std::optional<ConnectionEndpoint> publicEndpoint,
                                   std::optional<long long> signalingRTTMillis, bool signalingConfigured);

}  // namespace ExternalReachabilityProbe

}  // namespace kestrune::core
