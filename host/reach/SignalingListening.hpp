#pragma once

#include <functional>
#include <memory>

#include "core/signaling/SignalingClient.hpp"

namespace kestrune {

// One listening connection in one device's room of the signaling relay: waits
// for the device's sealed offer, lets the owner answer it, and reports how the
// wait ended. The completion and the offer handler may run on any thread.
class SignalingListening {
 public:
  virtual ~SignalingListening() = default;

  // `replayGuard` is shared by every listen of a host, so that a sealed offer
  // a relay hands back again is never answered a second time.
  virtual void listen(double window, double pingInterval, core::SignalingClient::OfferHandler handler,
                      core::SignalingClient::Completion completion,
                      std::shared_ptr<core::OfferReplayGuard> replayGuard) = 0;
  // Ends the connection; a running listen fails.
  virtual void close() = 0;
};

// Makes the listener for one device's room; nothing when the URL, the secret
// or the room cannot be used.
using SignalingListenerMaker =
    std::function<std::shared_ptr<SignalingListening>(const core::SignalingClient::Parameters&)>;

}  // namespace kestrune
