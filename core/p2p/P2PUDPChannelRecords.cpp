// Sealed records and the control stream of the direct UDP channel: sealing and
// opening under the replay window, and reliable, ordered control messages.
#include <boost/asio/post.hpp>

#include "core/p2p/P2PUDPChannel.hpp"

namespace kestrune::core {

// The counter is spent before sealing, so a failed seal or send leaves a gap in the numbering
// instead of putting a second record under the same number.
bool P2PUDPChannel::sealAndSend(std::uint8_t type, ByteView plaintext, const PeerAddress& to) {
  // Checked before the increment, so lastUsableRecordCounter itself is still used: at one below it
  // the test passes and the record takes the limit, and the next call ends the channel.
  if (!txCipher_ || txCounter_ >= lastUsableRecordCounter) {
    terminate(P2PCloseReason::counterExhausted);
    return false;
  }
  const std::uint64_t counter = ++txCounter_;
  sendBuffer_.clear();
  if (!txCipher_->seal(type, counter, plaintext, sendBuffer_)) return false;
  return sendDatagram(sendBuffer_, to);
}

// True means that the record is sealed and waiting, not that it was sent. The address matters only
// at a flush, where the whole batch goes to the one given then, so a batch must not mix records
// for different peers.
bool P2PUDPChannel::sealIntoBatch(std::uint8_t type, ByteView plaintext, const PeerAddress& to) {
  if (!txCipher_ || txCounter_ >= lastUsableRecordCounter) {
    outgoing_.clear();
    terminate(P2PCloseReason::counterExhausted);
    return false;
  }
  const std::uint64_t counter = ++txCounter_;
  // Room for the whole record is taken at once: the plaintext is copied in behind the head and
  // sealed where it lies, which saves the copy through sendBuffer_.
  std::uint8_t* record = outgoing_.append(P2PRecordCipher::overheadBytes + plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), record + P2PRecordCipher::headBytes);
  if (!txCipher_->sealInPlace(type, counter, record, plaintext.size())) {
    // The failed record is the last one appended. Left in the batch, it would go out with the next
    // flush without having been sealed.
    outgoing_.erase(outgoing_.count() - 1);
    return false;
  }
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
  // Address and port are copied without conversion, so PeerAddress has to hold both in network
  // byte order.
  address.sin_addr.s_addr = to.ip;
  address.sin_port = to.port;
  const std::size_t whole = outgoing_.send(socket_.native_handle(), address);
  // A partial send counts only the rest as failures: with 10 records batched and 7 sent, 3 are
  // added and the call returns false.
  if (whole < count) counters_.sendFailures.fetch_add(count - whole, std::memory_order_relaxed);
  return whole == count;
}

// `opened` has three cases: null means the record is still sealed and is opened here, a pointer to
// a length means it was opened in place, and a pointer to an empty optional means that opening
// failed. The checks run from cheap to costly, and nothing about the peer changes until the record
// has been authenticated.
void P2PUDPChannel::openSealedDatagram(ByteView datagram, std::uint8_t type, const PeerAddress& sender,
                                       const std::optional<std::size_t>* opened) {
  // A host still in the handshake accepts records because the first authentic one is what makes it
  // ready, further down.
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
  // This only asks the window; the counter is marked as seen after opening. Marking it here would
  // let a forged datagram with a high counter push genuine records out of the window.
  if (!replayWindow_.wouldAccept(*counter)) {
    counters_.droppedReplayed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Opened ahead in place, or here into the plaintext buffer.
  std::optional<std::size_t> length;
  const std::uint8_t* text = nullptr;
  if (opened != nullptr) {
    length = *opened;
    text = datagram.data() + P2PRecordCipher::headBytes;
  } else {
    // The buffer only grows. The datagram's full size is more than the plaintext needs, since the
    // overhead is included.
    if (datagram.size() > plaintextBuffer_.size()) plaintextBuffer_.resize(datagram.size());
    length = rxCipher_->open(datagram, plaintextBuffer_.data());
    text = plaintextBuffer_.data();
  }
  if (!length) {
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
  // Done before the dispatch, so that the record completing the handshake is already handled in
  // the ready state; pumpControlQueue, for one, does nothing before that.
  if (role_ == SignalingRole::host && state_ == State::handshaking) becomeReady();
  const ByteView plaintext(text, *length);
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

// Opens the records of one read on the workers while handleInOrder goes through them in order. On
// false no datagram has been marked and handleInOrder has not been run, so the caller still has to
// process the read itself.
bool P2PUDPChannel::openRecordsAhead(const std::function<void()>& handleInOrder) {
  const bool acceptsRecords =
      state_ == State::ready || (state_ == State::handshaking && role_ == SignalingRole::host);
  if (!workers_ || !rxCipher_ || !acceptsRecords) return false;
  // The records the strand would open: the right kind and length, and a
  // counter the window takes as it stands. The strand still applies every
  // check in order, so a record repeated within the read is refused there.
  aheadIndices_.clear();
  for (std::size_t index = 0; index < incoming_.size(); ++index) {
    const auto datagram = incoming_[index].datagram;
    // The length test has to come first: the type byte is read right after it, and the counter
    // below is dereferenced without a check of its own.
    if (datagram.size() < P2PRecordCipher::overheadBytes || datagram[0] < P2PDatagram::controlRecord ||
        datagram[0] > P2PDatagram::acknowledgementRecord) {
      continue;
    }
    if (replayWindow_.wouldAccept(*P2PRecordCipher::counterOf(datagram))) aheadIndices_.push_back(index);
  }
  const std::size_t count = aheadIndices_.size();
  if (count < minimumParallelRecords) return false;
  // Rounded up, so a remainder gets a piece of its own: if a piece held 8 records, 17 would give
  // (17 + 7) / 8 = 3 pieces, the last with a single record.
  const std::size_t pieces = (count + recordsPerPiece - 1) / recordsPerPiece;
  if (openedPiecesRoom_ < pieces) {
    openedPieces_ = std::make_unique<std::atomic<std::uint8_t>[]>(pieces);
    openedPiecesRoom_ = pieces;
  }
  // Cleared before the workers start; a 1 left from an earlier read would pass for a finished
  // piece.
  for (std::size_t piece = 0; piece < pieces; ++piece)
    openedPieces_[piece].store(0, std::memory_order_relaxed);
  // `k` counts the eligible records, not the datagrams of the read. The piece stored here tells
  // which flag covers the datagram's result.
  for (std::size_t k = 0; k < count; ++k) {
    auto& datagram = incoming_[aheadIndices_[k]];
    datagram.openedAhead = true;
    datagram.piece = k / recordsPerPiece;
  }
  counters_.recordsOpenedAhead.fetch_add(count, std::memory_order_relaxed);
  runRecordWorkers(
      pieces,
      [this, count](std::size_t lane, std::size_t piece) {
        auto& cipher = rxCipherOf(lane);
        const std::size_t end = std::min(count, (piece + 1) * recordsPerPiece);
        for (std::size_t k = piece * recordsPerPiece; k < end; ++k) {
          auto& datagram = incoming_[aheadIndices_[k]];
          datagram.opened = cipher.openInPlace(datagram.datagram);
        }
        // The release store comes after the last record of the piece, so a reader that sees 1
        // through an acquire load also sees the plaintext and lengths written before it.
        openedPieces_[piece].store(1, std::memory_order_release);
      },
      handleInOrder);
  return true;
}

// A message that cannot be encoded or is too long closes the channel instead of being skipped.
// Otherwise the bytes move to the strand, which owns the control queue.
void P2PUDPChannel::sendMessage(const Message& message) {
  auto encoded = message.encode();
  if (!encoded || encoded->size() > P2PControlSender::maximumMessageBytes) return close();
  onStrand([bytes = std::move(*encoded)](P2PUDPChannel& self) mutable {
    self.enqueueControlMessage(std::move(bytes));
  });
}

// A message that reaches the strand while the channel is not ready, or has no peer yet, is dropped
// without an error.
void P2PUDPChannel::enqueueControlMessage(Bytes encoded) {
  if (state_ != State::ready || !activePeer_) return;
  if (const auto failure = controlSender_.enqueue(encoded, now())) return terminate(*failure);
  pumpControlQueue();
}

void P2PUDPChannel::pumpControlQueue() {
  if (state_ != State::ready || !activePeer_) return;
  for (const auto& chunk : controlSender_.pump(now())) {
    sendControlChunk(chunk);
    // Sending a chunk can end the channel, for instance when the record counter runs out, so the
    // remaining chunks are given up.
    if (state_ == State::closed) return;
  }
}

// Every chunk carries the receiver's acknowledgement as it stands at sending. The chunk's sequence
// is separate from the record counter drawn in sealAndSend, so the same chunk can be sent twice
// without the replay window refusing the second.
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
  // An acknowledgement counts as a keepalive and puts off the next one.
  lastKeepaliveSentAt_ = now();
}

void P2PUDPChannel::handleControlRecord(ByteView plaintext, const PeerAddress& sender) {
  const auto record = P2PControlRecord::decode(plaintext);
  if (!record) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Applied before the chunk is checked, so an acknowledgement still counts when the chunk beside
  // it is malformed. Progress may free room for queued chunks, and pumping them can close the
  // channel.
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
    // The acknowledgement has to leave before terminate, because nothing can be sent to the peer
    // once the channel is closed.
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
  if (!outcome.delivered.empty()) flushDeliveries();
  if (outcome.acknowledge) sendAcknowledgement(sender);
}

void P2PUDPChannel::handleAcknowledgementRecord(ByteView plaintext) {
  const auto acknowledgement = P2PControlRecord::decodeAcknowledgement(plaintext);
  if (!acknowledgement) return;
  if (controlSender_.applyAcknowledgement(acknowledgement->highest, acknowledgement->bits))
    pumpControlQueue();
}

}  // namespace kestrune::core
