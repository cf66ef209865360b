#pragma once

#include <string>

namespace kestrune::core {

// Why a direct UDP channel ended, with the text its owner shows. `retryable`
// marks the failures after which another attempt may reach the peer.
enum class P2PCloseReason {
  closed,
  invalidSecret,
  randomFailure,
  socketUnavailable,
  noPeerAddress,
  punchTimeout,
  handshakeTimeout,
  responseTimeout,
  controlBacklog,
  counterExhausted,
  oversizedMessage,
  invalidMessage,
  signalingMisconfigured,
  signalingFailed,
  noPeerCandidate,
};

std::string p2pCloseReasonText(P2PCloseReason reason);
bool isRetryable(P2PCloseReason reason);

}  // namespace kestrune::core
