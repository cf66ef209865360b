/*
 * Defines what the host's model sees of the signaling side: the state it reports, the NAT
 * behaviour it learns and the channels it delivers. The owner sets the callbacks, then calls start
 * with the devices and a candidate provider; results come back through the callbacks until stop.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/trust/TrustedDevice.hpp"

namespace kestrune {

struct P2PSignalingState {
  struct Listening {
    std::size_t deviceCount = 0;
    friend bool operator==(const Listening&, const Listening&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  // Disabled comes first, so a default-made state is disabled.
  std::variant<Disabled, Listening, Unavailable> value;

  static P2PSignalingState disabled() { return {Disabled{}}; }
  static P2PSignalingState listening(std::size_t count) { return {Listening{count}}; }
  static P2PSignalingState unavailable(std::string text) { return {Unavailable{std::move(text)}}; }

  // Compares the alternative and its contents: listening(2) differs from listening(3), which lets
  // a caller spot a changed count.
  friend bool operator==(const P2PSignalingState&, const P2PSignalingState&) = default;
};

enum class NATMappingBehavior { unknown, endpointIndependent, symmetric };

// The string paired with a kind is a host without a port; the responder adds the port of the
// offer's socket.
enum class SignalingCandidateKind { stun, upnp, lan };

using SignalingCandidate = std::pair<SignalingCandidateKind, std::string>;
// May be called from any thread.
using SignalingCandidateProvider = std::function<std::vector<SignalingCandidate>()>;

// Meets registered devices in the signaling service and opens direct UDP
// channels to them. Callbacks run on the main thread.
class P2PSignalingResponding {
 public:
  virtual ~P2PSignalingResponding() = default;

  std::function<void(const P2PSignalingState&)> onStateChange;
  std::function<void(NATMappingBehavior)> onNATBehavior;
  std::function<void(std::shared_ptr<core::TransportChannel>, const core::Uuid& deviceID)> onIncomingChannel;

  virtual void start(const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
                     const std::string& signalingURL, SignalingCandidateProvider candidates) = 0;
  // With notify false no disabled state is reported, as when start clears the former loops.
  virtual void stop(bool notify) = 0;
};

}  // namespace kestrune
