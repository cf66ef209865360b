#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/p2p/P2PUDPSocket.hpp"
#include "core/signaling/SignalingCandidate.hpp"
#include "core/signaling/SignalingExchanging.hpp"
#include "core/stun/STUNDiscoveryResult.hpp"
#include "core/stun/STUNServer.hpp"

namespace kestrune::core {

// One STUN discovery over a channel's socket. `socket` is a second descriptor
// of that socket, owned by the discovery: the socket stays bound until the
// discovery lets go of it, whatever the channel does meanwhile.
struct P2PSTUNRequest {
  P2PUDPSocket socket;
  std::vector<STUNServer> servers;
  double timeoutPerServer = 2.0;
  bool allowNonRoutable = false;
  // Polled from the discovery's own thread; true once the channel closed or went.
  std::function<bool()> isCancelled;
};

// Runs the discovery off the channel's strand and completes once, on any thread.
using P2PSTUNDiscoverer =
    std::function<void(P2PSTUNRequest request, std::function<void(STUNDiscoveryResult)> completion)>;

// The device side's way to a host it has no addresses for: the channel learns
// its public address with STUN, posts its candidates in the host's signaling
// room and punches the candidates of the host's answer.
struct P2PRendezvous {
  Uuid hostID;
  std::string signalingURL;
  // A port of 0 stands for the channel's own local port.
  std::vector<SignalingCandidate> localCandidates;
  // Empty: no STUN discovery.
  std::vector<STUNServer> stunServers;
  // An unencrypted relay URL on a loopback host, and non-routable STUN answers.
  bool allowLoopbackInsecure = false;

  // The room's client (SignalingClientExchanger::maker); unset, nothing can be met.
  SignalingExchangerMaker makeSignaling;
  // Unset: a thread of its own per discovery (AsioThreadSTUNDiscovery).
  P2PSTUNDiscoverer discoverSTUN;
  // Seconds since 1970, the offer's stamp.
  std::function<double()> wallClock;
  // The offer's session nonce; the system generator when unset.
  std::function<std::optional<Bytes>(std::size_t)> randomBytes;
};

}  // namespace kestrune::core
