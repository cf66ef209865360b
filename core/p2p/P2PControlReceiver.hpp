#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/p2p/P2PCloseReason.hpp"
#include "core/p2p/P2PControlRecord.hpp"
#include "core/protocol/Message.hpp"

namespace kestrune::core {

// The receiving half of the control stream: which sequence numbers arrived (the
// acknowledgement state every record carries back), the messages being put
// together, and in-order delivery by message identifier. Memory is bounded by
// the message window: at most 65 message identifiers, each at most 64 chunks
// of at most 1,050 bytes and at most 65,536 bytes in all.
class P2PControlReceiver {
 public:
  static constexpr std::size_t maximumMessageBytes = 65'536;
  static constexpr std::uint32_t messageWindow = 64;

  struct Outcome {
    // An acknowledgement record should go back to the sender.
    bool acknowledge = false;
    // Messages now deliverable, in order.
    std::vector<Message> delivered;
    // The stream is broken beyond repair and the channel must close.
    std::optional<P2PCloseReason> failure;
  };

  // Records that the sequence number arrived; false when it was seen before
  // (or lies too far back to tell).
  bool markSequenceReceived(std::uint16_t sequence);
  P2PAcknowledgement acknowledgement() const {
    return {hasSequence_, highestSequence_, acknowledgementBits_};
  }

  // One control record whose head decoded; its acknowledgement part is the
  // sender's business and is not looked at here.
  Outcome receive(const P2PControlRecord& record);

  std::uint32_t nextExpectedMessageID() const { return nextExpectedMessageID_; }
  std::size_t assemblyCount() const { return assemblies_.size(); }
  std::size_t readyCount() const { return ready_.size(); }
  // Bytes held in partial messages: the bound a flood of fragments runs into.
  std::size_t bufferedBytes() const;

  void clear();

 private:
  struct Assembly {
    std::uint16_t fragmentCount = 0;
    std::map<std::uint16_t, Bytes> chunks;
    std::size_t totalBytes = 0;
  };

  bool hasSequence_ = false;
  std::uint16_t highestSequence_ = 0;
  std::uint64_t acknowledgementBits_ = 0;
  std::map<std::uint32_t, Assembly> assemblies_;
  std::map<std::uint32_t, Message> ready_;
  std::uint32_t nextExpectedMessageID_ = 1;
};

}  // namespace kestrune::core
