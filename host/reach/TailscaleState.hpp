#pragma once

#include <string>

#include "platform/TailscaleCommandRunning.hpp"

namespace kestrune {

// What the installed Tailscale client says of this computer.
struct TailscaleState {
  enum class Kind { ready, missingApp, needsLogin, stopped, stoppedAuthenticated, starting, offline, error };

  Kind kind = Kind::starting;
  // This computer's Tailscale IPv4 address (ready only).
  std::string address;

  static TailscaleState of(Kind kind) { return {kind, {}}; }
  static TailscaleState readyAt(std::string address) { return {Kind::ready, std::move(address)}; }

  // The state a `status` run's result tells.
  static TailscaleState fromResult(const TailscaleCommandResult& result);

  bool operator==(const TailscaleState&) const = default;
};

}  // namespace kestrune
