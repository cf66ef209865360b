/*
 * Feeds the decoder packets it should refuse, damaged ones, and real ones from the encoder,
 * checking that bad input ends in an empty result or bounded PCM and that a reset makes it usable
 * again.
 */
#include <gtest/gtest.h>

#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDEncoder.hpp"

using namespace kestrune::core;

TEST(AACELDDecoder, RefusesEmptyAndOversizedPackets) {
  auto decoder = AACELDDecoder::create();
  ASSERT_TRUE(decoder.hasValue());
  EXPECT_FALSE((*decoder)->decode({}).has_value());
  EXPECT_FALSE((*decoder)->decode(Bytes(4'097, 0)).has_value());
}

TEST(AACELDDecoder, SurvivesDamagedPacketsAndDecodesAfterwards) {
  auto decoder = AACELDDecoder::create();
  ASSERT_TRUE(decoder.hasValue());
  auto encoder = AACELDEncoder::create(64'000);
  ASSERT_TRUE(encoder.hasValue());
  // Three times 1,920 bytes fill exactly three packets: the first is decoded intact, the second is
  // cut short, the third is kept for the end.
  const auto packets = (*encoder)->encode(Bytes(1'920 * 3, 0x11));
  ASSERT_EQ(packets.size(), 3u);
  auto first = (*decoder)->decode(packets[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1'920u);

  // Garbage of every length class: a result or none, never a crash, and nothing larger than
  // one packet of PCM.
  for (const Bytes& damaged : {Bytes(1, 0xFF), Bytes(4'096, 0xFF), Bytes(37, 0x00),
                               Bytes(packets[1].begin(), packets[1].end() - 1)}) {
    auto result = (*decoder)->decode(damaged);
    if (result) {
      EXPECT_LE(result->size(), AACELDDecoder::outputBufferBytes);
    }
  }
  (*decoder)->reset();
  // The decoder never saw an intact second packet, yet a whole frame of PCM must still come out.
  auto after = (*decoder)->decode(packets[2]);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 1'920u);
}
