// Dispatch: the challenge when a channel is ready, and which message kinds a
// peer may send in its present state. The host never explains a refusal: a
// kind the peer's state does not allow closes its channel.
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::sendChallenge(const core::Uuid& peerID) {
  auto* peer = findPeer(peerID);
  if (!peer) return;
  auto challenge = randomSecret_();
  if (!challenge || challenge->size() != 32) {
    closePeer(peerID);
    return;
  }
  peer->challenge = *challenge;
  core::Message message(core::MessageKind::challenge);
  message.challenge = std::move(*challenge);
  peer->channel->sendMessage(message);
}

void HostModel::handleMessage(const core::Message& message, const core::Uuid& peerID) {
  using Kind = core::MessageKind;
  auto* peer = findPeer(peerID);
  if (!peer) return;

  // Kinds that any peer may send, whatever its state.
  switch (message.kind) {
    case Kind::authenticate:
      authenticate(message, peerID);
      return;
    case Kind::pong:
      return;
    case Kind::ping: {
      core::Message pong(Kind::pong);
      pong.timestamp = message.timestamp;
      peer->channel->sendMessage(pong);
      return;
    }
    case Kind::ready:
      if (peer->invitation && peer->offered) {
        completePairing(peerID);
        return;
      }
      break;
    default:
      break;
  }

  if (!peer->authenticated || active_.get() != peerID) {
    closePeer(peerID);
    return;
  }

  switch (message.kind) {
    case Kind::start:
      handleStart(peerID, message);
      return;
    case Kind::viewport:
      handleViewport(peerID, message);
      return;
    case Kind::input:
      handleInput(message, *peer);
      return;
    case Kind::sessionOptions:
      handleSessionOptionsMessage(message, *peer);
      return;
    case Kind::clipboardRead:
      handleClipboardRead(message, *peer);
      return;
    case Kind::clipboardWrite:
      handleClipboardWrite(message, *peer);
      return;
    case Kind::keyframeRequest:
      handleKeyframeRequest(peerID);
      return;
    case Kind::inputSourceToggle:
      handleInputSourceToggle(message, *peer);
      return;
    case Kind::curtainToggle:
      handleCurtainToggle(message, *peer);
      return;
    // What only the host sends, and what has no meaning from a device.
    case Kind::hello:
    case Kind::challenge:
    case Kind::authenticate:
    case Kind::approved:
    case Kind::rejected:
    case Kind::ready:
    case Kind::ping:
    case Kind::pong:
    case Kind::stop:
    case Kind::error:
    case Kind::streamConfig:
    case Kind::controlState:
    case Kind::sessionState:
    case Kind::clipboardResult:
    case Kind::connectionInfo:
    case Kind::macInfo:
    case Kind::inputSourceState:
    case Kind::curtainState:
    case Kind::wallpaperThumbnail:
      break;
  }
  closePeer(peerID);
}

}  // namespace kestrune
