/*
 * Checks that a repeated offer is refused and that the memory of past offers stays bounded. The
 * times are passed in by hand, so three minutes go by without waiting.
 */
#include <gtest/gtest.h>

#include "core/signaling/OfferReplayGuard.hpp"
#include "tests/unit/core/signaling/SignalingTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;
using namespace std::chrono_literals;

TEST(OfferReplayGuard, AnswersEachOfferOnceForTwiceTheWindow) {
  OfferReplayGuard guard;
  const auto t0 = OfferReplayGuard::Clock::time_point{} + 1h;
  const Bytes nonce(16, 3);
  EXPECT_TRUE(guard.admitOnce(sampleDeviceID(), nonce, t0));
  EXPECT_FALSE(guard.admitOnce(sampleDeviceID(), nonce, t0 + 1s));
  // The same nonce from another device is another offer; so is another nonce.
  EXPECT_TRUE(guard.admitOnce(sampleHostID(), nonce, t0 + 1s));
  EXPECT_TRUE(guard.admitOnce(sampleDeviceID(), Bytes(16, 4), t0 + 1s));
  // Still refused just before twice the 90-second window has passed.
  EXPECT_FALSE(guard.admitOnce(sampleDeviceID(), nonce, t0 + 179s));
  // 2 x 90 = 180 seconds: at exactly that age the entry has expired and the nonce is accepted
  // again.
  EXPECT_TRUE(guard.admitOnce(sampleDeviceID(), nonce, t0 + 180s));
  // A nonce of 15 bytes is refused although it was never seen.
  EXPECT_FALSE(guard.admitOnce(sampleDeviceID(), Bytes(15, 3), t0));
}

TEST(OfferReplayGuard, MemoryIsBounded) {
  OfferReplayGuard guard;
  const auto t0 = OfferReplayGuard::Clock::time_point{} + 1h;
  Bytes nonce(16, 0);
  for (std::size_t i = 0; i < OfferReplayGuard::maxEntries + 10; ++i) {
    // The index is spread over two bytes to keep the nonces distinct: 300 gives 44 and 1.
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(guard.admitOnce(sampleDeviceID(), nonce, t0));
  }
  // Nothing expires at t0, so the ten extra offers were admitted at the cost of entries already
  // held.
  EXPECT_EQ(guard.size(), OfferReplayGuard::maxEntries);
}
