#pragma once

#include <functional>

#include "core/p2p/P2PRendezvous.hpp"
#include "core/runtime/ThreadStarter.hpp"

namespace kestrune::core {

// Runs one STUN discovery on a thread of its own, with the borrowed socket on
// the thread's own queue, so that no strand waits for a server. The thread is
// detached: it outlives the channel that asked when that channel goes, and
// ends within the servers' time-outs or at the next poll of `isCancelled`.
namespace AsioThreadSTUNDiscovery {

// How often a running discovery asks whether it is still wanted.
inline constexpr double cancellationPollSeconds = 0.05;

// Without a thread to run on, the discovery learns nothing: it completes at
// once, on the caller's thread, with an empty result, and the socket is closed.
void discover(P2PSTUNRequest request, std::function<void(STUNDiscoveryResult)> completion);
// The same, with threads from the given starter.
P2PSTUNDiscoverer discoverer(ThreadStarter starter);

}  // namespace AsioThreadSTUNDiscovery

}  // namespace kestrune::core
