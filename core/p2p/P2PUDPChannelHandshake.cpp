// Punching and the handshake of the direct UDP channel: dispatch by the first
// byte, authenticated punches, the two hellos and the move to ready.
#include <algorithm>
#include <system_error>

#include "core/p2p/P2PKeySchedule.hpp"
#include "core/p2p/P2PLabels.hpp"
#include "core/p2p/P2PUDPChannel.hpp"

namespace kestrune::core {

void P2PUDPChannel::handleDatagram(ByteView datagram, const PeerAddress& sender) {
  const auto kind = P2PDatagram::kindOf(datagram);
  if (!kind) {
    counters_.droppedUnknownKind.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (*kind) {
    case P2PDatagram::punch:
      return handlePunch(datagram, sender);
    case P2PDatagram::punchAck:
      return handlePunchAck(datagram, sender);
    case P2PDatagram::clientHello:
      return handleClientHello(datagram, sender);
    case P2PDatagram::serverHello:
      return handleServerHello(datagram, sender);
    case P2PDatagram::controlRecord:
    case P2PDatagram::videoRecord:
    case P2PDatagram::audioRecord:
    case P2PDatagram::acknowledgementRecord:
      return openSealedDatagram(datagram, *kind, sender);
  }
}

void P2PUDPChannel::punchAllCandidates() {
  const auto datagram = P2PDatagram::makePunch(P2PDatagram::punch, role_, punchNonce_, punchKey_);
  for (const auto& peer : candidatePeers_) sendDatagram(datagram, peer);
  lastPunchSentAt_ = now();
}

void P2PUDPChannel::handlePunch(ByteView datagram, const PeerAddress& sender) {
  if (state_ != State::punching && state_ != State::handshaking) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto punch = P2PDatagram::verifyPunch(datagram, role_, punchKey_);
  if (!punch || punch->type != P2PDatagram::punch) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool wasPunching = state_ == State::punching;
  if (wasPunching) activePeer_ = sender;
  sendDatagram(P2PDatagram::makePunch(P2PDatagram::punchAck, role_, punch->nonce, punchKey_), sender);
  if (role_ == SignalingRole::client && wasPunching) {
    state_ = State::handshaking;
    activePeer_ = sender;
    sendClientHello(sender);
  }
}

void P2PUDPChannel::handlePunchAck(ByteView datagram, const PeerAddress& sender) {
  if (state_ != State::punching && state_ != State::handshaking) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto ack = P2PDatagram::verifyPunch(datagram, role_, punchKey_);
  if (!ack || ack->type != P2PDatagram::punchAck || ack->nonce != punchNonce_) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (state_ == State::punching) {
    activePeer_ = sender;
    if (role_ == SignalingRole::client) {
      receivedPunchAck_ = true;
      state_ = State::handshaking;
      sendClientHello(sender);
    }
    return;
  }
  if (role_ != SignalingRole::client) return;
  if (receivedPunchAck_ && activePeer_ == sender) return;
  receivedPunchAck_ = true;
  activePeer_ = sender;
  sendClientHello(sender);
}

void P2PUDPChannel::sendClientHello(const PeerAddress& to) {
  if (!cachedClientHello_) {
    P2PDatagram::Hello hello;
    hello.credential = credentialBytes_;
    hello.publicKey = ephemeralKey_->publicKey();
    hello.nonce = localHandshakeNonce_;
    cachedClientHello_ = P2PDatagram::makeClientHello(hello, secret_);
  }
  sendDatagram(*cachedClientHello_, to);
  lastHandshakeSentAt_ = now();
}

void P2PUDPChannel::handleClientHello(ByteView datagram, const PeerAddress& sender) {
  if (role_ != SignalingRole::host || (state_ != State::punching && state_ != State::handshaking)) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (datagram.size() != P2PDatagram::helloBytes) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto hello = P2PDatagram::verifyClientHello(datagram, secret_);
  if (!hello || hello->credential != credentialBytes_) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (cachedServerHello_ && acceptedClientPublicKey_ == hello->publicKey &&
      acceptedClientNonce_ == hello->nonce) {
    // Our server hello was lost: the same answer again, no new keys.
    activePeer_ = sender;
    sendDatagram(*cachedServerHello_, sender);
    lastHandshakeSentAt_ = now();
    return;
  }
  if (state_ != State::punching && acceptedClientPublicKey_) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto shared = ephemeralKey_->sharedSecret(hello->publicKey);
  if (!shared) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto& ownKey = ephemeralKey_->publicKey();
  auto keys = P2PKeySchedule::deriveSessionKeys(*shared, secret_, credentialBytes_, hello->publicKey,
                                                hello->nonce, ownKey, localHandshakeNonce_);
  P2PDatagram::Hello answer;
  answer.credential = credentialBytes_;
  answer.publicKey = ownKey;
  answer.nonce = localHandshakeNonce_;
  cachedServerHello_ = P2PDatagram::makeServerHello(answer, keys.finish, keys.transcriptHash);
  acceptedClientPublicKey_ = hello->publicKey;
  acceptedClientNonce_ = hello->nonce;
  installKeys(keys.hostToClient, keys.clientToHost, std::move(keys.binding));
  activePeer_ = sender;
  state_ = State::handshaking;
  sendDatagram(*cachedServerHello_, sender);
  lastHandshakeSentAt_ = now();
}

void P2PUDPChannel::handleServerHello(ByteView datagram, const PeerAddress& sender) {
  if (role_ != SignalingRole::client) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (state_ == State::ready) {
    // The host repeats its hello until a record reaches it.
    if (acceptedServerHello_ && activePeer_ == sender &&
        std::equal(datagram.begin(), datagram.end(), acceptedServerHello_->begin(),
                   acceptedServerHello_->end())) {
      sendAcknowledgement(sender);
    } else {
      counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (state_ != State::handshaking) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto hello = P2PDatagram::readServerHello(datagram);
  if (!hello) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto shared =
      hello->credential == credentialBytes_ ? ephemeralKey_->sharedSecret(hello->publicKey) : std::nullopt;
  if (!shared) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto keys =
      P2PKeySchedule::deriveSessionKeys(*shared, secret_, credentialBytes_, ephemeralKey_->publicKey(),
                                        localHandshakeNonce_, hello->publicKey, hello->nonce);
  if (!P2PDatagram::verifyServerHelloMAC(datagram, keys.finish, keys.transcriptHash)) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  installKeys(keys.clientToHost, keys.hostToClient, std::move(keys.binding));
  acceptedServerHello_ = Bytes(datagram.begin(), datagram.end());
  activePeer_ = sender;
  becomeReady();
  // The first record is the client's proof: it makes the host ready.
  sendAcknowledgement(sender);
}

void P2PUDPChannel::installKeys(const Crypto::SymmetricKey& tx, const Crypto::SymmetricKey& rx,
                                Bytes binding) {
  const bool host = role_ == SignalingRole::host;
  txCipher_ =
      std::make_unique<P2PRecordCipher>(tx, host ? p2pHostToClientNoncePrefix : p2pClientToHostNoncePrefix);
  rxCipher_ =
      std::make_unique<P2PRecordCipher>(rx, host ? p2pClientToHostNoncePrefix : p2pHostToClientNoncePrefix);
  derivedBinding_ = std::move(binding);
  if (recordHelpers_ == 0 || workers_) return;
  try {
    workers_ = std::make_unique<WorkerLanes>(recordHelpers_, recordHelperWatch);
  } catch (const std::system_error&) {
    // No thread to be had: the strand seals and opens alone.
    return;
  }
  for (std::size_t lane = 1; lane < workers_->lanes(); ++lane) {
    txLaneCiphers_.push_back(std::make_unique<P2PRecordCipher>(
        tx, host ? p2pHostToClientNoncePrefix : p2pClientToHostNoncePrefix));
    rxLaneCiphers_.push_back(std::make_unique<P2PRecordCipher>(
        rx, host ? p2pClientToHostNoncePrefix : p2pHostToClientNoncePrefix));
  }
}

void P2PUDPChannel::becomeReady() {
  if (state_ == State::ready || state_ == State::closed || !derivedBinding_) return;
  state_ = State::ready;
  everReady_ = true;
  lastReceived_ = now();
  cachedClientHello_.reset();
  cachedServerHello_.reset();
  deliver([binding = *derivedBinding_](P2PUDPChannel& self) { self.finishReady(binding); });
}

}  // namespace kestrune::core
