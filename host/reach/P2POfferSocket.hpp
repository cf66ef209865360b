#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/stun/STUNDiscoveryResult.hpp"
#include "core/stun/STUNServer.hpp"

namespace kestrune {

// The UDP socket bound for one answered offer. Whoever holds it owns the OS
// socket: dropping it closes the socket, unless its descriptor was handed on.
class P2POfferSocket {
 public:
  virtual ~P2POfferSocket() = default;

  virtual std::uint16_t localPort() const = 0;
  // Learns the public endpoint the router gives this very socket. Completes at
  // most once, on the main queue; not at all once the socket is dropped.
  virtual void discover(std::vector<core::STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                        std::function<void(core::STUNDiscoveryResult)> completion) = 0;
  // Gives the OS socket to its next owner (the channel); -1 when there is none.
  virtual int releaseDescriptor() = 0;
};

// Binds a fresh socket on an ephemeral port (127.0.0.1 only when loopback-only);
// nothing when the OS refuses.
using P2POfferSocketOpener = std::function<std::unique_ptr<P2POfferSocket>(bool loopbackOnly)>;

}  // namespace kestrune
