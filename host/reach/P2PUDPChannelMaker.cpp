/*
 * Moves an accepted offer's socket, nonces and peer endpoints into the parameters of a host-role
 * UDP channel and returns the channel that results.
 */
#include "host/reach/P2PUDPChannelMaker.hpp"

#include <utility>

#include "core/p2p/P2PUDPChannel.hpp"

namespace kestrune {

std::shared_ptr<core::TransportChannel> P2PUDPChannelMaker::make(P2PChannelRequest request) const {
  if (!request.socket) return nullptr;
  // The descriptor is taken out before the wrapper is destroyed. In the other order the OS socket
  // would close, and with it the port the device was told to reach.
  const int descriptor = request.socket->releaseDescriptor();
  request.socket.reset();
  if (descriptor < 0) return nullptr;
  core::P2PUDPChannel::Parameters parameters;
  parameters.role = core::SignalingRole::host;
  parameters.credentialID = request.deviceID;
  parameters.secret = std::move(request.secret);
  parameters.peerEndpoints = std::move(request.peerEndpoints);
  // From here the parameters own the descriptor.
  parameters.socket = core::P2PUDPSocket(descriptor);
  parameters.connectionTimeout = request.connectionTimeout;
  parameters.videoStaleTimeout = request.videoStaleTimeout;
  parameters.loopbackOnly = request.loopbackOnly;
  parameters.localSessionNonce = std::move(request.localSessionNonce);
  parameters.peerSessionNonce = std::move(request.peerSessionNonce);
  parameters.localPort = request.localPort;
  parameters.nameLookups = &workers_;
  return core::P2PUDPChannel::make(mainQueue_, runtime_, std::move(parameters));
}

}  // namespace kestrune
