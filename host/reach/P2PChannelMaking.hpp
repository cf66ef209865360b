#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "host/reach/P2POfferSocket.hpp"

namespace kestrune {

// Everything the host-role UDP channel of one accepted offer is built from.
// The channel derives its keys from the device's secret and both nonces.
struct P2PChannelRequest {
  core::Uuid deviceID;
  core::SecretBytes secret;
  std::vector<core::ConnectionEndpoint> peerEndpoints;
  std::unique_ptr<P2POfferSocket> socket;
  std::uint16_t localPort = 0;
  core::Bytes localSessionNonce;
  core::Bytes peerSessionNonce;
  bool loopbackOnly = false;
  double connectionTimeout = 10.0;
  double videoStaleTimeout = 0.15;
};

// Builds the channel, not yet started, on the main queue; nothing when it
// cannot (the socket is then closed with the request).
using P2PChannelMaker = std::function<std::shared_ptr<core::TransportChannel>(P2PChannelRequest)>;

}  // namespace kestrune
