/*
 * Exercises a reliable, ordered message stream built from a sender and a receiver. The sender cuts
 * encoded messages into numbered chunks, releases them within a window and repeats them until they
 * are acknowledged or too old. The receiver records sequence numbers for its acknowledgements,
 * puts fragments together and delivers messages in the order of their identifiers. The two are
 * tested apart first and then joined, with the acknowledgements fed back to the sender. Time is
 * always passed in, so no test waits.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/p2p/P2PControlReceiver.hpp"
#include "core/p2p/P2PControlSender.hpp"

using namespace kestrune::core;
using namespace std::chrono_literals;

namespace {

using TimePoint = P2PControlSender::TimePoint;
const TimePoint t0 = TimePoint{} + 1h;

Bytes encodedPing(double timestamp) {
  Message message(MessageKind::ping);
  message.timestamp = timestamp;
  return *message.encode();
}

// The defaults describe a message that fits into a single chunk.
P2PControlRecord chunkOf(std::uint16_t sequence, std::uint32_t messageID, const Bytes& encoded,
                         std::uint16_t index = 0, std::uint16_t count = 1) {
  P2PControlRecord record;
  record.sequence = sequence;
  record.messageID = messageID;
  record.fragmentIndex = index;
  record.fragmentCount = count;
  record.chunk = encoded;
  return record;
}

// Sends every chunk the sender releases straight into the receiver and returns
// what it delivered.
std::vector<Message> transfer(P2PControlSender& sender, P2PControlReceiver& receiver, TimePoint now) {
  // Time stands still here, so progress comes from the acknowledgement applied after each chunk.
  // Without it the window would stay full, the next pump would return nothing, and the loop would
  // end with messages still queued.
  std::vector<Message> delivered;
  for (;;) {
    auto chunks = sender.pump(now);
    if (chunks.empty()) break;
    for (const auto& chunk : chunks) {
      auto outcome = receiver.receive(
          chunkOf(chunk.sequence, chunk.messageID, chunk.chunk, chunk.fragmentIndex, chunk.fragmentCount));
      EXPECT_FALSE(outcome.failure);
      for (auto& m : outcome.delivered) delivered.push_back(std::move(m));
      const auto ack = receiver.acknowledgement();
      sender.applyAcknowledgement(ack.highest, ack.bits);
    }
  }
  return delivered;
}

}  // namespace

TEST(P2PControlSender, CutsMessagesIntoChunksOfTheFixedSize) {
  struct Case {
    std::size_t bytes, chunks, lastChunk;
  };
  // An empty message still takes one chunk, so that it has something to be acknowledged. The
  // largest case is 62 chunks of 1050 bytes, 65,100 together, and a last one of 436.
  for (const auto& c : {Case{0, 1, 0}, Case{1050, 1, 1050}, Case{1051, 2, 1}, Case{65536, 63, 436}}) {
    P2PControlSender sender;
    ASSERT_FALSE(sender.enqueue(Bytes(c.bytes, 'x'), t0));
    const auto chunks = sender.pump(t0);
    ASSERT_EQ(chunks.size(), c.chunks) << c.bytes;
    EXPECT_EQ(chunks.back().chunk.size(), c.lastChunk);
    EXPECT_EQ(chunks.back().fragmentCount, c.chunks);
    EXPECT_EQ(chunks.front().sequence, 1);
    EXPECT_EQ(chunks.front().messageID, 1u);
  }
  P2PControlSender sender;
  // One byte more than 64 full chunks would need a 65th, and the message is refused as a whole.
  EXPECT_EQ(sender.enqueue(Bytes(64 * 1050 + 1, 'x'), t0), P2PCloseReason::controlBacklog);
}

TEST(P2PControlSender, KeepsSixtyFourInFlightAndTwoHundredFiftySixHeld) {
  P2PControlSender sender;
  // Each message makes 63 chunks, so the four hold 252 together.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(sender.enqueue(Bytes(63 * 1050, 'x'), t0));
  EXPECT_EQ(sender.pump(t0).size(), 64u);
  EXPECT_EQ(sender.windowSpan(), 64);
  EXPECT_TRUE(sender.pump(t0).empty());
  // 252 held; five more chunks pass the bound.
  EXPECT_EQ(sender.enqueue(Bytes(5 * 1050, 'x'), t0), P2PCloseReason::controlBacklog);
  // Exactly 256 is still allowed. That this fits also shows that the refused message left none of
  // its chunks behind.
  ASSERT_FALSE(sender.enqueue(Bytes(4 * 1050, 'x'), t0));
  // Acknowledging the oldest frees one place only: the window is a span, not a count.
  EXPECT_TRUE(sender.applyAcknowledgement(2, 0));
  EXPECT_TRUE(sender.pump(t0).empty());
  // With 1 and 2 both acknowledged the oldest open number is 3, so the window moves on by two and
  // lets out 65 and 66. Repeating the acknowledgement reports false because it settles nothing
  // new.
  EXPECT_TRUE(sender.applyAcknowledgement(1, 0));
  EXPECT_EQ(sender.pump(t0).size(), 2u);
  EXPECT_FALSE(sender.applyAcknowledgement(1, 0));
}

TEST(P2PControlSender, ResendsOldestFirstAndExpiresAChunkNobodyAcknowledges) {
  P2PControlSender sender;
  // Starts just below the 16-bit limit so that the three chunks get 65534, 65535 and 0. The
  // repeats must follow sending order, where 0 is the newest and not the smallest.
  sender.setNextNumbers(65534, 1);
  ASSERT_FALSE(sender.enqueue(Bytes(3 * 1050, 'x'), t0));
  const auto first = sender.pump(t0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].sequence, 0);  // wrapped
  EXPECT_TRUE(sender.due(t0 + 10ms, 50ms, 12s).chunks.empty());
  const auto again = sender.due(t0 + 50ms, 50ms, 12s);
  ASSERT_EQ(again.chunks.size(), 3u);
  EXPECT_EQ(again.chunks[0].sequence, 65534);
  EXPECT_EQ(again.chunks[2].sequence, 0);
  // An age of exactly 12 s is still allowed. The chunks were sent again at 50 ms, yet they expire
  // 12 s after t0, so a repeat does not restart the clock.
  EXPECT_FALSE(sender.due(t0 + 12s, 50ms, 12s).expired);
  EXPECT_TRUE(sender.due(t0 + 12s + 1ms, 50ms, 12s).expired);

  // A message that never gets a sequence number expires from the queue too.
  P2PControlSender stuck;
  ASSERT_FALSE(stuck.enqueue(Bytes(63 * 1050, 'x'), t0));
  ASSERT_FALSE(stuck.enqueue(Bytes(10, 'x'), t0));
  ASSERT_FALSE(stuck.enqueue(Bytes(10, 'x'), t0));
  stuck.pump(t0);
  // The 63 chunks and the first short message fill the window of 64, which leaves the second short
  // message waiting without a number.
  EXPECT_EQ(stuck.queuedCount(), 1u);
  EXPECT_TRUE(stuck.due(t0 + 13s, 50ms, 12s).expired);
}

TEST(P2PControlReceiver, AcknowledgementBitsFollowTheSequenceNumbers) {
  P2PControlReceiver receiver;
  EXPECT_FALSE(receiver.acknowledgement().present);
  EXPECT_TRUE(receiver.markSequenceReceived(10));
  EXPECT_FALSE(receiver.markSequenceReceived(10));
  EXPECT_TRUE(receiver.markSequenceReceived(12));
  // Bit 0 stands for the number just below the highest, bit 1 for the one before it. With 12
  // highest, bit 1 is 10, and bit 0 stays clear until 11 arrives.
  EXPECT_EQ(receiver.acknowledgement(), (P2PAcknowledgement{true, 12, 0b10}));
  EXPECT_TRUE(receiver.markSequenceReceived(11));
  EXPECT_EQ(receiver.acknowledgement().bits, 0b11u);
  EXPECT_FALSE(receiver.markSequenceReceived(11));
  EXPECT_TRUE(receiver.markSequenceReceived(12 + 64));
  // The highest is now 76, so 12 lies 64 back and lands in the last bit; 10 and 11 have dropped
  // out.
  EXPECT_EQ(receiver.acknowledgement().bits, std::uint64_t{1} << 63);
  EXPECT_FALSE(receiver.markSequenceReceived(12 + 64 - 65));  // too far back: a duplicate
  EXPECT_TRUE(receiver.markSequenceReceived(12 + 64 + 65));
  // From 141 the previous highest, 76, is 65 back and no longer fits into the 64 bits.
  EXPECT_EQ(receiver.acknowledgement().bits, 0u);
  // Wrap: 65535 then 0 is one step forward.
  P2PControlReceiver wrapping;
  EXPECT_TRUE(wrapping.markSequenceReceived(65535));
  EXPECT_TRUE(wrapping.markSequenceReceived(0));
  EXPECT_EQ(wrapping.acknowledgement(), (P2PAcknowledgement{true, 0, 1}));
}

TEST(P2PControlReceiver, DeliversInMessageOrderExactlyOnce) {
  P2PControlReceiver receiver;
  const auto m1 = encodedPing(1), m2 = encodedPing(2);
  // Message 2 complete first waits for message 1.
  auto outcome = receiver.receive(chunkOf(2, 2, m2));
  // The acknowledgement confirms receipt, not delivery, so the sender can let go of the chunk
  // while its message waits.
  EXPECT_TRUE(outcome.acknowledge);
  EXPECT_TRUE(outcome.delivered.empty());
  outcome = receiver.receive(chunkOf(1, 1, m1));
  ASSERT_EQ(outcome.delivered.size(), 2u);
  EXPECT_EQ(outcome.delivered[0].timestamp, 1);
  EXPECT_EQ(outcome.delivered[1].timestamp, 2);
  // A re-sent chunk of a delivered message is acknowledged, not delivered.
  outcome = receiver.receive(chunkOf(1, 1, m1));
  EXPECT_TRUE(outcome.acknowledge);
  EXPECT_TRUE(outcome.delivered.empty());
  // A repeated sequence number of a message still waiting changes nothing.
  const auto m4 = encodedPing(4);
  // Message 3 never arrives in this test, which keeps message 4 complete but undelivered.
  EXPECT_TRUE(receiver.receive(chunkOf(4, 4, m4)).acknowledge);
  EXPECT_TRUE(receiver.receive(chunkOf(4, 4, m4)).delivered.empty());
  EXPECT_EQ(receiver.readyCount(), 1u);
  // 64 ahead of the next expected is the edge; 65 is dropped unacknowledged.
  EXPECT_TRUE(receiver.receive(chunkOf(5, 3 + 64, encodedPing(67))).acknowledge);
  EXPECT_FALSE(receiver.receive(chunkOf(6, 3 + 65, encodedPing(68))).acknowledge);
}

TEST(P2PControlReceiver, ReassemblesFragmentsInAnyOrderAndRefusesMismatches) {
  Message message(MessageKind::clipboardWrite);
  message.text = std::string(3000, 'k');
  const auto encoded = *message.encode();
  ASSERT_GT(encoded.size(), 2100u);
  auto piece = [&](std::uint16_t index) {
    // Cuts at the sender's chunk size of 1050; the last piece is clipped to the end of the
    // message.
    const std::size_t start = index * 1050;
    return Bytes(encoded.begin() + start, encoded.begin() + std::min(encoded.size(), start + 1050));
  };
  P2PControlReceiver receiver;
  EXPECT_TRUE(receiver.receive(chunkOf(3, 1, piece(2), 2, 3)).delivered.empty());
  // Another count for the same message is dropped without acknowledgement.
  EXPECT_FALSE(receiver.receive(chunkOf(9, 1, piece(1), 1, 4)).acknowledge);
  EXPECT_TRUE(receiver.receive(chunkOf(1, 1, piece(0), 0, 3)).delivered.empty());
  const auto outcome = receiver.receive(chunkOf(2, 1, piece(1), 1, 3));
  ASSERT_EQ(outcome.delivered.size(), 1u);
  EXPECT_EQ(outcome.delivered[0], message);
  // The refused fragment with a count of 4 did not disturb the assembly in progress, and nothing
  // is kept after delivery.
  EXPECT_EQ(receiver.assemblyCount(), 0u);
}

TEST(P2PControlReceiver, BrokenMessagesCloseAndAFragmentStormStaysBounded) {
  P2PControlReceiver garbage;
  const Bytes notJson = {'n', 'o', 'p', 'e'};
  EXPECT_EQ(garbage.receive(chunkOf(1, 1, notJson)).failure, P2PCloseReason::invalidMessage);

  // 63 full chunks and a 64th: more than 65,536 bytes for one message.
  P2PControlReceiver big;
  std::uint16_t sequence = 1;
  for (std::uint16_t i = 0; i < 62; ++i)
    ASSERT_FALSE(big.receive(chunkOf(sequence++, 1, Bytes(1050, 'a'), i, 64)).failure);
  // 62 chunks of 1050 bytes and this one of 436 make exactly 65,536, which still passes. The
  // single byte that follows goes over the limit.
  ASSERT_FALSE(big.receive(chunkOf(sequence++, 1, Bytes(436, 'a'), 62, 64)).failure);
  EXPECT_EQ(big.receive(chunkOf(sequence++, 1, Bytes(1, 'a'), 63, 64)).failure,
            P2PCloseReason::oversizedMessage);

  // A storm of partial messages over every identifier the window admits, and
  // far beyond it: memory stays within 65 messages of at most 64 KiB.
  P2PControlReceiver storm;
  sequence = 1;
  // Each message gets 63 of its 64 fragments, so none completes and message 1 stays the next
  // expected one. That admits identifiers 1 to 65, itself and 64 ahead; the others must leave
  // nothing in memory.
  for (std::uint32_t id = 1; id < 400; ++id) {
    for (std::uint16_t i = 0; i < 64; ++i) {
      const auto outcome = storm.receive(chunkOf(sequence++, id, Bytes(1000, 'z'), i, 64));
      if (outcome.failure) break;
      if (i == 62) break;  // never complete
    }
  }
  EXPECT_LE(storm.assemblyCount(), 65u);
  EXPECT_LE(storm.bufferedBytes(), 65u * 65536u);
}

TEST(P2PControlStream, MessagesAndSequenceNumbersWrapWithoutLosingOrder) {
  P2PControlSender sender;
  P2PControlReceiver receiver;
  // Sequence numbers run through 65530 to 65535 and go on at 0 during the transfer, while message
  // identifiers start at 1. Order must follow the identifiers.
  sender.setNextNumbers(65530, 1);
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(sender.enqueue(encodedPing(i), t0));
  const auto delivered = transfer(sender, receiver, t0);
  ASSERT_EQ(delivered.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(delivered[i].timestamp, i);
  // Every chunk was acknowledged along the way, across the wrap too.
  EXPECT_EQ(sender.inFlightCount(), 0u);
}
