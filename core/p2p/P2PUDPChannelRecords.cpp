// Sealed records and the control stream of the direct UDP channel: sealing and
// opening under the replay window, and reliable, ordered control messages.
#include <boost/asio/post.hpp>

#include "core/p2p/P2PUDPChannel.hpp"

namespace kestrune::core {

namespace {

// The last counter a record may carry: one below the largest value, so the
// counter can never wrap to a value already used.
constexpr std::uint64_t lastUsableCounter = ~std::uint64_t{0} - 1;

}  // namespace

bool P2PUDPChannel::sealAndSend(std::uint8_t type, ByteView plaintext, const PeerAddress& to) {
  if (!txCipher_ || txCounter_ >= lastUsableCounter) {
    terminate(P2PCloseReason::counterExhausted);
    return false;
  }
  const std::uint64_t counter = ++txCounter_;
  sendBuffer_.clear();
  if (!txCipher_->seal(type, counter, plaintext, sendBuffer_)) return false;
  return sendDatagram(sendBuffer_, to);
}

bool P2PUDPChannel::sealIntoBatch(std::uint8_t type, ByteView plaintext, const PeerAddress& to) {
  if (!txCipher_ || txCounter_ >= lastUsableCounter) {
    outgoing_.clear();
    terminate(P2PCloseReason::counterExhausted);
    return false;
  }
  const std::uint64_t counter = ++txCounter_;
  if (!txCipher_->seal(type, counter, plaintext, outgoing_.bytes())) return false;
  outgoing_.endDatagram();
  return !outgoing_.full() || flushOutgoing(to);
}

bool P2PUDPChannel::flushOutgoing(const PeerAddress& to) {
  const std::size_t count = outgoing_.count();
  if (count == 0) return true;
  if (!socket_.is_open() || state_ == State::closed) {
    outgoing_.clear();
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to.ip;
  address.sin_port = to.port;
  const std::size_t whole = outgoing_.send(socket_.native_handle(), address);
  if (whole < count) counters_.sendFailures.fetch_add(count - whole, std::memory_order_relaxed);
  return whole == count;
}

void P2PUDPChannel::openSealedDatagram(ByteView datagram, std::uint8_t type, const PeerAddress& sender) {
  const bool acceptsRecords =
      state_ == State::ready || (state_ == State::handshaking && role_ == SignalingRole::host);
  if (!rxCipher_ || !acceptsRecords) {
    counters_.droppedOutOfState.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto counter = P2PRecordCipher::counterOf(datagram);
  if (!counter) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!replayWindow_.wouldAccept(*counter)) {
    counters_.droppedReplayed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (datagram.size() > plaintextBuffer_.size()) plaintextBuffer_.resize(datagram.size());
  const auto opened = rxCipher_->open(datagram, plaintextBuffer_.data());
  if (!opened) {
    counters_.droppedUnauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!replayWindow_.accept(*counter)) {
    counters_.droppedReplayed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lastReceived_ = now();
  // The channel follows its peer to wherever its last authentic record came from.
  activePeer_ = sender;
  if (role_ == SignalingRole::host && state_ == State::handshaking) becomeReady();
  const ByteView plaintext(plaintextBuffer_.data(), *opened);
  switch (type) {
    case P2PDatagram::controlRecord:
      return handleControlRecord(plaintext, sender);
    case P2PDatagram::videoRecord:
      return handleVideoFragment(plaintext);
    case P2PDatagram::audioRecord:
      return handleAudioRecord(plaintext);
    case P2PDatagram::acknowledgementRecord:
      return handleAcknowledgementRecord(plaintext);
    default:
      return;
  }
}

void P2PUDPChannel::sendMessage(const Message& message) {
  auto encoded = message.encode();
  if (!encoded || encoded->size() > P2PControlSender::maximumMessageBytes) return close();
  onStrand([bytes = std::move(*encoded)](P2PUDPChannel& self) mutable {
    self.enqueueControlMessage(std::move(bytes));
  });
}

void P2PUDPChannel::enqueueControlMessage(Bytes encoded) {
  if (state_ != State::ready || !activePeer_) return;
  if (const auto failure = controlSender_.enqueue(encoded, now())) return terminate(*failure);
  pumpControlQueue();
}

void P2PUDPChannel::pumpControlQueue() {
  if (state_ != State::ready || !activePeer_) return;
  for (const auto& chunk : controlSender_.pump(now())) {
    sendControlChunk(chunk);
    if (state_ == State::closed) return;
  }
}

void P2PUDPChannel::sendControlChunk(const P2PControlSender::Chunk& chunk) {
  if (!activePeer_) return;
  P2PControlRecord record;
  record.sequence = chunk.sequence;
  record.acknowledgement = controlReceiver_.acknowledgement();
  record.messageID = chunk.messageID;
  record.fragmentIndex = chunk.fragmentIndex;
  record.fragmentCount = chunk.fragmentCount;
  record.chunk = chunk.chunk;
  sealAndSend(P2PDatagram::controlRecord, record.encode(), *activePeer_);
}

void P2PUDPChannel::sendAcknowledgement(const PeerAddress& to) {
  sealAndSend(P2PDatagram::acknowledgementRecord,
              P2PControlRecord::encodeAcknowledgement(controlReceiver_.acknowledgement()), to);
  lastKeepaliveSentAt_ = now();
}

void P2PUDPChannel::handleControlRecord(ByteView plaintext, const PeerAddress& sender) {
  const auto record = P2PControlRecord::decode(plaintext);
  if (!record) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (record->acknowledgement.present &&
      controlSender_.applyAcknowledgement(record->acknowledgement.highest, record->acknowledgement.bits)) {
    pumpControlQueue();
    if (state_ == State::closed) return;
  }
  if (!record->hasValidChunk()) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto outcome = controlReceiver_.receive(*record);
  if (outcome.failure) {
    if (outcome.acknowledge) sendAcknowledgement(sender);
    return terminate(*outcome.failure);
  }
  // Delivery first, so that the main thread takes the message while the
  // strand still seals and sends the acknowledgement.
  for (auto& message : outcome.delivered) {
    deliver([message = std::move(message)](P2PUDPChannel& self) {
      if (self.onMessage) self.onMessage(message);
    });
  }
  if (outcome.acknowledge) sendAcknowledgement(sender);
}

void P2PUDPChannel::handleAcknowledgementRecord(ByteView plaintext) {
  const auto acknowledgement = P2PControlRecord::decodeAcknowledgement(plaintext);
  if (!acknowledgement) return;
  if (controlSender_.applyAcknowledgement(acknowledgement->highest, acknowledgement->bits))
    pumpControlQueue();
}

}  // namespace kestrune::core
