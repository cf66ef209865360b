/*
 * Splits encoded messages into chunks, numbers them as they leave and keeps a copy of each until
 * it is acknowledged. Chunks wait in a queue until pump moves them into flight;
 * applyAcknowledgement removes them, and due picks those to send again or reports that the time
 * limit has passed. Time comes from the caller, so nothing here is sent or expires without a call.
 */
#include "core/p2p/P2PControlSender.hpp"

#include <algorithm>

namespace kestrune::core {

std::optional<P2PCloseReason> P2PControlSender::enqueue(ByteView encoded, TimePoint now) {
  constexpr std::size_t size = P2PControlRecord::chunkSize;
  // Rounds up: 2,500 bytes give 3 chunks of 1050, 1050 and 400.
  const std::size_t count = encoded.empty() ? 1 : (encoded.size() + size - 1) / size;
  if (count > P2PControlRecord::maximumFragments) return P2PCloseReason::controlBacklog;
  // A message is queued whole or not at all. Refusing before the identifier is taken leaves no
  // gap, which would stall the receiver's in-order delivery.
  if (inFlight_.size() + queue_.size() + count > maximumChunksHeld) return P2PCloseReason::controlBacklog;
  const std::uint32_t messageID = nextMessageID_++;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * size;
    const std::size_t end = std::min(encoded.size(), start + size);
    Queued queued;
    queued.messageID = messageID;
    queued.fragmentIndex = static_cast<std::uint16_t>(i);
    queued.fragmentCount = static_cast<std::uint16_t>(count);
    queued.chunk.assign(encoded.begin() + static_cast<std::ptrdiff_t>(std::min(start, encoded.size())),
                        encoded.begin() + static_cast<std::ptrdiff_t>(end));
    queued.enqueuedAt = now;
    queue_.push_back(std::move(queued));
  }
  return std::nullopt;
}

std::uint16_t P2PControlSender::windowSpan() const {
  std::uint16_t span = 0;
  for (const auto& [sequence, chunk] : inFlight_) {
    // Measures the distance from the next sequence to the oldest chunk in flight, not their count:
    // with 10 and 14 in flight and 15 next, the span is 5. One lost chunk therefore holds the
    // window back, as the acknowledgement bits reach only 64 numbers behind the highest. The cast
    // keeps this right across wrap.
    span = std::max(span, static_cast<std::uint16_t>(nextSequence_ - sequence));
  }
  return span;
}

std::vector<P2PControlSender::Chunk> P2PControlSender::pump(TimePoint now) {
  std::vector<Chunk> out;
  while (!queue_.empty() && windowSpan() < maximumInFlight) {
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    Chunk chunk;
    chunk.sequence = nextSequence_++;
    chunk.messageID = queued.messageID;
    chunk.fragmentIndex = queued.fragmentIndex;
    chunk.fragmentCount = queued.fragmentCount;
    chunk.chunk = std::move(queued.chunk);
    chunk.lastSentAt = now;
    // The age limit starts afresh here; time spent in the queue is checked separately through
    // enqueuedAt.
    chunk.createdAt = now;
    inFlight_[chunk.sequence] = chunk;
    out.push_back(std::move(chunk));
  }
  return out;
}

bool P2PControlSender::applyAcknowledgement(std::uint16_t highest, std::uint64_t bits) {
  bool removed = inFlight_.erase(highest) > 0;
  for (int i = 0; i < 64; ++i) {
    if (bits & (std::uint64_t{1} << i)) {
      // Bit i acknowledges highest - 1 - i: highest 20 with bits 0 and 2 set removes 20, 19 and
      // 17.
      removed |= inFlight_.erase(static_cast<std::uint16_t>(highest - 1 - i)) > 0;
    }
  }
  return removed;
}

P2PControlSender::Resends P2PControlSender::due(TimePoint now, std::chrono::steady_clock::duration interval,
                                                std::chrono::steady_clock::duration limit) {
  Resends resends;
  // Chunks join at the back, so the front one has waited longest and checking it alone is enough.
  if (!queue_.empty() && now - queue_.front().enqueuedAt > limit) {
    resends.expired = true;
    return resends;
  }
  std::vector<std::uint16_t> order;
  order.reserve(inFlight_.size());
  for (const auto& [sequence, chunk] : inFlight_) order.push_back(sequence);
  // Oldest first: the furthest behind the next number, counted with wrap.
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(nextSequence_ - a) > static_cast<std::uint16_t>(nextSequence_ - b);
  });
  for (const auto sequence : order) {
    auto& chunk = inFlight_.at(sequence);
    // Age counts from the first send, which resending does not reset. One expired chunk fails the
    // whole call and discards the resends gathered so far.
    if (now - chunk.createdAt > limit) {
      resends.expired = true;
      resends.chunks.clear();
      return resends;
    }
    if (now - chunk.lastSentAt >= interval) {
      chunk.lastSentAt = now;
      // The resend keeps its sequence number, so the receiver can tell it from new data.
      resends.chunks.push_back(chunk);
    }
  }
  return resends;
}

// Both number counters keep running, so later chunks do not reuse the numbers of dropped ones.
void P2PControlSender::clear() {
  queue_.clear();
  inFlight_.clear();
}

}  // namespace kestrune::core
