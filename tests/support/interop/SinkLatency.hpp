#pragma once

#include <optional>
#include <string>

namespace kestrune::test {

// The latency a sink is configured with now, in microseconds, as `pactl list
// sinks` reports it ("Latency: ... usec, configured ... usec"): how far ahead
// it renders, which the shortest latency its monitor's recordings ask for
// brings down. None when the sink is not listed.
std::optional<double> configuredSinkLatency(const std::string& sink);

}  // namespace kestrune::test
