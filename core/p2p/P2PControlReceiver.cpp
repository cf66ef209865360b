/*
 * Rebuilds control messages from fragments and hands them over in message order. Each record
 * passes its checks, then the sequence number is marked, then its chunk joins an assembly; a
 * complete assembly is decoded and waits until every earlier message has been delivered. Sequence
 * numbers serve acknowledgement and duplicate detection, while message identifiers alone decide
 * the order of delivery.
 */
#include "core/p2p/P2PControlReceiver.hpp"

namespace kestrune::core {

bool P2PControlReceiver::markSequenceReceived(std::uint16_t sequence) {
  if (!hasSequence_) {
    hasSequence_ = true;
    highestSequence_ = sequence;
    acknowledgementBits_ = 0;
    return true;
  }
  if (sequence == highestSequence_) return false;
  // The signed 16-bit difference handles wrap: with highest 65535, sequence 2 gives 3 and counts
  // as newer.
  const auto difference = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - highestSequence_));
  if (difference > 0) {
    const int ahead = difference;
    if (ahead >= 65) {
      acknowledgementBits_ = 0;
    } else if (ahead == 64) {
      // Shifting a 64-bit value by 64 is undefined, so this case is separate: only the old highest
      // still fits, in the last bit.
      acknowledgementBits_ = std::uint64_t{1} << 63;
    } else {
      // Bit n stands for highest - 1 - n. Moving ahead by 3 shifts the old bits by 3 and puts the
      // old highest in bit 2.
      acknowledgementBits_ = (acknowledgementBits_ << ahead) | (std::uint64_t{1} << (ahead - 1));
    }
    highestSequence_ = sequence;
    return true;
  }
  const auto back = static_cast<std::uint16_t>(highestSequence_ - sequence);
  if (back > 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << (back - 1);
  if (acknowledgementBits_ & bit) return false;
  acknowledgementBits_ |= bit;
  return true;
}

P2PControlReceiver::Outcome P2PControlReceiver::receive(const P2PControlRecord& record) {
  Outcome outcome;
  if (!record.hasValidChunk()) return outcome;
  const auto ahead = static_cast<std::int32_t>(record.messageID - nextExpectedMessageID_);
  if (ahead < 0) {
    // Delivered before: the sender missed our acknowledgement.
    outcome.acknowledge = true;
    return outcome;
  }
  // Refusals must come before markSequenceReceived: a marked sequence is reported as arrived, so
  // the sender would drop a chunk that was never stored here.
  if (static_cast<std::uint32_t>(ahead) > messageWindow) return outcome;
  const auto existing = assemblies_.find(record.messageID);
  if (existing != assemblies_.end() && existing->second.fragmentCount != record.fragmentCount) return outcome;

  outcome.acknowledge = true;
  // A repeated sequence is still acknowledged, since the earlier acknowledgement may have been
  // lost, but its chunk is not handled again.
  if (!markSequenceReceived(record.sequence)) return outcome;
  if (ready_.count(record.messageID)) return outcome;

  auto& assembly = assemblies_[record.messageID];
  assembly.fragmentCount = record.fragmentCount;
  if (assembly.chunks.count(record.fragmentIndex) == 0) {
    if (assembly.totalBytes + record.chunk.size() > maximumMessageBytes) {
      outcome.failure = P2PCloseReason::oversizedMessage;
      return outcome;
    }
    assembly.totalBytes += record.chunk.size();
    assembly.chunks.emplace(record.fragmentIndex, record.chunk);
  }
  // Every stored index is below fragmentCount, so an equal size means none is missing, and the map
  // yields the chunks in index order.
  if (assembly.chunks.size() == assembly.fragmentCount) {
    Bytes joined = withReservedCapacity(assembly.totalBytes);
    for (const auto& [index, chunk] : assembly.chunks) appendRawBytes(joined, chunk);
    assemblies_.erase(record.messageID);
    auto message = Message::decode(ByteView(joined));
    if (!message) {
      outcome.failure = P2PCloseReason::invalidMessage;
      return outcome;
    }
    ready_.emplace(record.messageID, std::move(*message));
  }
  // One arrival can release several messages: if 4 is expected and 5 and 6 are ready, completing 4
  // delivers all three and moves the expectation to 7.
  for (auto next = ready_.find(nextExpectedMessageID_); next != ready_.end();
       next = ready_.find(nextExpectedMessageID_)) {
    outcome.delivered.push_back(std::move(next->second));
    ready_.erase(next);
    ++nextExpectedMessageID_;
  }
  return outcome;
}

std::size_t P2PControlReceiver::bufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [id, assembly] : assemblies_) total += assembly.totalBytes;
  return total;
}

// The sequence state and the next expected identifier survive, so messages already delivered are
// still recognised as old.
void P2PControlReceiver::clear() {
  assemblies_.clear();
  ready_.clear();
}

}  // namespace kestrune::core
