/*
 * Feeds hand-cut video fragments to the reassembler and checks three things: the outcome of a
 * call, how many partial frames remain, and how many bytes they hold. A fragment goes in through
 * receive together with a time point chosen by the test, so ageing is exercised without sleeping.
 * The outcome carries a finished packet, if there is one, and a flag asking for a keyframe. Each
 * test builds its own reassembler, but within a test the calls depend on their order, because
 * earlier frames decide which later fragments are accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/p2p/P2PVideoReassembler.hpp"

using namespace kestrune::core;
using namespace std::chrono_literals;

namespace {

const P2PVideoReassembler::TimePoint t0 = P2PVideoReassembler::TimePoint{} + 1h;

struct Frame {
  std::uint32_t generation = 1;
  std::uint32_t id = 1;
  bool keyframe = false;
  Bytes data;

  // The payload is a view into data, so the Frame must outlive the use of the fragment; a
  // temporary Frame lasts until the end of the full expression. The index must be below count(),
  // or the subtraction for the length wraps around. For 3,000 bytes, index 2 starts at 2,200 and
  // takes the remaining 800.
  P2PVideoFragment fragment(std::uint16_t index) const {
    P2PVideoFragment f;
    f.generation = generation;
    f.frameID = id;
    f.fragmentIndex = index;
    f.fragmentCount = static_cast<std::uint16_t>(P2PVideoFragment::fragmentCountFor(data.size()));
    f.keyframe = keyframe;
    f.pts = 0.5;
    const std::size_t start = index * P2PVideoFragment::fragmentSize;
    f.payload = ByteView(data).subspan(start, std::min(P2PVideoFragment::fragmentSize, data.size() - start));
    return f;
  }
  std::uint16_t count() const {
    return static_cast<std::uint16_t>(P2PVideoFragment::fragmentCountFor(data.size()));
  }
};

// Neighbouring fragments start with different bytes, so swapping them shows up in a comparison:
// offset 0 holds 7, and offset 1,100 holds 34,107 mod 256 = 59.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

}  // namespace

TEST(P2PVideoReassembler, CompletesAFrameFromFragmentsInAnyOrder) {
  Frame frame{1, 1, true, pattern(2'097'152)};
  // 1,906 full fragments cover 2,096,600 bytes, and the last one carries the remaining 552.
  ASSERT_EQ(frame.count(), 1907);
  std::vector<std::uint16_t> order(frame.count());
  for (std::uint16_t i = 0; i < frame.count(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  P2PVideoReassembler reassembler;
  std::optional<VideoPacket> completed;
  for (std::size_t n = 0; n < order.size(); ++n) {
    auto outcome = reassembler.receive(frame.fragment(order[n]), t0);
    EXPECT_FALSE(outcome.keyframeNeeded);
    // A repeated fragment must not count as progress. If it did, the frame would finish one
    // distinct fragment early, with a hole in its data.
    if (n == 5) {
      EXPECT_FALSE(reassembler.receive(frame.fragment(order[0]), t0).completed);
    }
    if (outcome.completed) completed = std::move(outcome.completed);
  }
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->data, frame.data);
  EXPECT_TRUE(completed->keyframe);
  EXPECT_EQ(completed->pts, 0.5);
  EXPECT_EQ(reassembler.partialCount(), 0u);
}

TEST(P2PVideoReassembler, DropsLateAndMismatchedFragmentsAndAsksForAKeyframe) {
  P2PVideoReassembler reassembler;
  // Frame 9 needs three fragments and frame 10 just one, so frame 10 can finish while frame 9 is
  // still partial.
  Frame nine{1, 9, false, pattern(3000)}, ten{1, 10, false, pattern(1000)};
  EXPECT_FALSE(reassembler.receive(nine.fragment(0), t0).completed);
  // A fragment claiming another count or keyframe flag for frame 9 is dropped.
  Frame liar = nine;
  liar.keyframe = true;
  reassembler.receive(liar.fragment(1), t0);
  Frame shorter = nine;
  // 2,000 bytes make the count 2 instead of 3, while the frame number and keyframe flag still
  // match.
  shorter.data.resize(2000);
  reassembler.receive(shorter.fragment(1), t0);
  const auto done = reassembler.receive(ten.fragment(0), t0);
  ASSERT_TRUE(done.completed);
  EXPECT_TRUE(done.keyframeNeeded);  // frame 9 abandoned
  EXPECT_EQ(reassembler.partialCount(), 0u);
  // Frame 9's remaining fragments now arrive late.
  EXPECT_FALSE(reassembler.receive(nine.fragment(1), t0).completed);
  // A late fragment must not open a new partial entry for a frame already given up.
  EXPECT_EQ(reassembler.partialCount(), 0u);

  // A newer generation restarts numbering: frame 1 is welcome again; an older
  // generation is not.
  Frame next{2, 1, true, pattern(10)};
  EXPECT_TRUE(reassembler.receive(next.fragment(0), t0).completed);
  // Number 11 is above the 10 completed in generation 1, so the rejection rests on the generation,
  // not on the frame number.
  Frame old{1, 11, false, pattern(10)};
  EXPECT_FALSE(reassembler.receive(old.fragment(0), t0).completed);
}

TEST(P2PVideoReassembler, HoldsAtMostEightPartialFramesAndDropsStaleOnes) {
  P2PVideoReassembler reassembler;
  for (std::uint32_t id = 1; id <= 8; ++id) {
    // 5,000 bytes need five fragments and one is sent, so these frames stay partial.
    EXPECT_FALSE(reassembler.receive(Frame{1, id, false, pattern(5000)}.fragment(0), t0).keyframeNeeded);
  }
  // The ninth evicts frame 1, the smallest.
  EXPECT_TRUE(reassembler.receive(Frame{1, 9, false, pattern(5000)}.fragment(0), t0 + 10ms).keyframeNeeded);
  EXPECT_EQ(reassembler.partialCount(), 8u);
  EXPECT_FALSE(reassembler.receive(Frame{1, 1, false, pattern(5000)}.fragment(1), t0).completed);
  // A storm over thousands of frame identifiers stays at eight frames.
  for (std::uint32_t id = 100; id < 3000; ++id)
    reassembler.receive(Frame{1, id, false, pattern(2200)}.fragment(0), t0);
  EXPECT_EQ(reassembler.partialCount(), 8u);
  // Each storm frame has delivered one full fragment of 1,100 bytes, which limits eight of them to
  // 8,800.
  EXPECT_LE(reassembler.bufferedBytes(), 8u * 1100u);

  // The age limit is inclusive: at 149 ms nothing goes, at exactly 150 ms all eight go. Frame 9,
  // which arrived 10 ms later than the others, must already have been evicted by the storm, or it
  // would be 140 ms old and survive.
  EXPECT_FALSE(reassembler.dropStale(t0 + 149ms, 150ms));
  EXPECT_TRUE(reassembler.dropStale(t0 + 150ms, 150ms));
  EXPECT_EQ(reassembler.partialCount(), 0u);
}

TEST(P2PVideoReassembler, AFrameWhoseFragmentsAddUpPastTwoMebibytesIsDropped) {
  P2PVideoReassembler reassembler;
  const Bytes full(1100, 0xEE);
  P2PVideoFragment f;
  f.generation = 1;
  f.frameID = 1;
  // This count is legitimate for a frame of exactly 2 MiB, so the header alone gives no reason to
  // refuse it. Full payloads would add up to 1,907 × 1,100 = 2,097,700 bytes, 548 too many, and
  // the excess appears only as the bytes accumulate.
  f.fragmentCount = 1907;
  f.payload = full;
  bool dropped = false;
  for (std::uint16_t i = 0; i < 1907 && !dropped; ++i) {
    f.fragmentIndex = i;
    const auto outcome = reassembler.receive(f, t0);
    EXPECT_FALSE(outcome.completed);
    dropped = outcome.keyframeNeeded;
    EXPECT_LE(reassembler.bufferedBytes(), P2PVideoFragment::maximumFrameBytes);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(reassembler.partialCount(), 0u);
}

// Fragments are placed at index times 1,100 bytes. A sender that cuts a middle
// fragment short still gets its frame joined in index order, whatever the
// arrival order, and a buffer taken from the pool serves it.
TEST(P2PVideoReassembler, ShortMiddleFragmentsAreJoinedInIndexOrder) {
  // Declared before the reassembler, which holds a pointer to it, so the pool is destroyed after
  // it.
  P2PFrameBufferPool pool;
  // 5,000 bytes are enough for four slots of 1,100. The filler value would show up in the
  // comparison if stale contents leaked into the joined frame.
  Bytes spare(5000, 0x99);
  const auto* spareData = spare.data();
  pool.give(std::move(spare));
  P2PVideoReassembler reassembler(&pool);
  // The slots start at 0, 1,100, 2,200 and 3,300, but b fills just 300 bytes of its slot. The
  // joined frame is 2,517 bytes long, with c at 1,400 and d at 2,500.
  const Bytes a = pattern(1100), b(300, 0xB0), c(1100, 0xC0), d(17, 0xD0);
  const std::vector<Bytes> slices = {a, b, c, d};
  std::uint32_t id = 0;
  for (const auto& order : {std::vector<std::uint16_t>{0, 1, 2, 3}, std::vector<std::uint16_t>{3, 1, 0, 2},
                            std::vector<std::uint16_t>{2, 3, 0, 1}}) {
    // A fresh number per arrival order, since fragments of a frame that has already completed
    // would be dropped as late.
    ++id;
    std::optional<VideoPacket> completed;
    for (const auto index : order) {
      P2PVideoFragment f;
      f.generation = 1;
      f.frameID = id;
      f.fragmentIndex = index;
      f.fragmentCount = 4;
      f.payload = slices[index];
      auto outcome = reassembler.receive(f, t0);
      EXPECT_FALSE(outcome.keyframeNeeded);
      if (outcome.completed) completed = std::move(outcome.completed);
    }
    ASSERT_TRUE(completed) << id;
    Bytes expected;
    for (const auto& slice : slices) appendRawBytes(expected, slice);
    EXPECT_EQ(completed->data, expected) << id;
    if (id == 1) {
      EXPECT_EQ(completed->data.data(), spareData) << "the spare buffer was used";
    }
  }
  // An index at or past the count, or an empty or oversized payload, never
  // reaches a slot.
  P2PVideoFragment bad;
  bad.generation = 1;
  // Higher than the three frames completed above, so a rejection comes from the fragment itself
  // and not from its being late.
  bad.frameID = 50;
  bad.fragmentCount = 2;
  const Bytes big(1101, 1), one(1, 1);
  for (const auto& [index, payload] :
       {std::pair<std::uint16_t, ByteView>{2, one}, {0, ByteView{}}, {0, big}}) {
    bad.fragmentIndex = index;
    bad.payload = payload;
    EXPECT_FALSE(reassembler.receive(bad, t0).completed);
    EXPECT_EQ(reassembler.partialCount(), 0u);
  }
}
