#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/p2p/P2PCloseReason.hpp"
#include "core/p2p/P2PControlRecord.hpp"

namespace kestrune::core {

// The sending half of the control stream: messages cut into chunks, chunks
// given sequence numbers while at most 64 are in flight (all inside the 64 the
// receiver's acknowledgement bits can name), re-sent until acknowledged. At
// most 256 chunks wait or fly at once; a peer that stops acknowledging holds no
// more than that, and the owner's tick ends the channel after 12 s.
class P2PControlSender {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t maximumMessageBytes = 65'536;
  static constexpr std::size_t maximumChunksHeld = 256;
  static constexpr std::uint16_t maximumInFlight = 64;

  struct Chunk {
    std::uint16_t sequence = 0;
    std::uint32_t messageID = 0;
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 0;
    Bytes chunk;
    TimePoint lastSentAt{};
    TimePoint createdAt{};
  };

  // Cuts an encoded message into chunks and queues them; the reason to close
  // when the message has more than 64 chunks or the backlog would pass 256.
  std::optional<P2PCloseReason> enqueue(ByteView encoded, TimePoint now);
  // Moves queued chunks into flight while the window allows; returns the
  // chunks to transmit now, in order.
  std::vector<Chunk> pump(TimePoint now);
  // Drops the chunks an acknowledgement names; true when any was in flight.
  bool applyAcknowledgement(std::uint16_t highest, std::uint64_t bits);

  struct Resends {
    std::vector<Chunk> chunks;
    bool expired = false;  // a chunk has waited or flown for more than `limit`
  };
  // The in-flight chunks due again (sent at least `interval` ago), oldest
  // first, stamped as sent now; or `expired` when the peer has not taken a
  // chunk for more than `limit`.
  Resends due(TimePoint now, std::chrono::steady_clock::duration interval,
              std::chrono::steady_clock::duration limit);

  // The largest distance back from the next sequence number over the chunks in
  // flight; 0 when none flies.
  std::uint16_t windowSpan() const;
  std::size_t queuedCount() const { return queue_.size(); }
  std::size_t inFlightCount() const { return inFlight_.size(); }
  std::uint16_t nextSequence() const { return nextSequence_; }
  std::uint32_t nextMessageID() const { return nextMessageID_; }

  void clear();

  // Tests start the counters near their wrap.
  void setNextNumbers(std::uint16_t sequence, std::uint32_t messageID) {
    nextSequence_ = sequence;
    nextMessageID_ = messageID;
  }

 private:
  struct Queued {
    std::uint32_t messageID = 0;
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 0;
    Bytes chunk;
    TimePoint enqueuedAt{};
  };

  std::uint32_t nextMessageID_ = 1;
  std::uint16_t nextSequence_ = 1;
  std::deque<Queued> queue_;
  std::map<std::uint16_t, Chunk> inFlight_;
};

}  // namespace kestrune::core
