/*
 * Checks how a room ID and its URL proofs are derived from the shared secret, and which inputs are
 * refused. The room ID comes first, since proofs and envelopes both take it as input. The refusal
 * tests also fix the order of the checks across room and envelope operations: the secret's length,
 * then the room's shape, then the rest. Hex helpers used for those shapes are tested at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/LowercaseHex.hpp"
#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "tests/unit/core/signaling/SignalingTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

TEST(SignalingRoom, RoomIDIsStableAndOrdered) {
  const auto room = SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID());
  ASSERT_TRUE(room);
  EXPECT_TRUE(isLowercaseSHA256Hex(*room));
  EXPECT_EQ(*room, *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID()));
  // The host's ID goes first into the hashed message, so swapping the two IDs names another room.
  // Both peers must agree on which of them is the host.
  EXPECT_NE(*room, *SignalingRoom::roomID(sampleSecret(), sampleDeviceID(), sampleHostID()));
  EXPECT_NE(*room, *SignalingRoom::roomID(sampleSecret(2), sampleHostID(), sampleDeviceID()));
}

TEST(SignalingRoom, WrongSecretLengthFailsEveryOperationFirst) {
  const std::string room = *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID());
  // Nothing, one byte short and one byte long, around the required 32 bytes.
  for (const std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    const Bytes secret(length, 1);
    EXPECT_EQ(SignalingRoom::roomID(secret, sampleHostID(), sampleDeviceID()).error(),
              SignalingError::invalidSecret());
    // Even with a bad room and time, the secret is looked at first.
    EXPECT_EQ(SignalingRoom::urlProof(secret, "X", SignalingRole::host, -1).error(),
              SignalingError::invalidSecret());
    EXPECT_EQ(SignalingEnvelope::seal(SignalingPayload{}, secret, "X").error(),
              SignalingError::invalidSecret());
    // The empty envelope, the room, the NaN time and the zero age are all bad as well, yet the
    // secret's error is the one reported.
    EXPECT_EQ(SignalingEnvelope::open(Bytes{}, secret, "X", NAN, 0).error(), SignalingError::invalidSecret());
  }
}

TEST(SignalingRoom, RoomIDShapeIsChecked) {
  const std::string room = *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID());
  std::string upper = room;
  upper[10] = 'A';
  // Picks a letter that differs from the original in more than case, so the altered text is not
  // just the same room in capitals.
  if (room[10] == 'a') upper[10] = 'B';
  // One character short, one too long, an uppercase letter, the right length with a letter outside
  // hex, and empty.
  const std::string bad[] = {room.substr(0, 63), room + "0", upper, std::string(64, 'g'), ""};
  const auto payload = samplePayload(SignalingRole::client, 1000);
  for (const auto& candidate : bad) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(SignalingRoom::urlProof(sampleSecret(), candidate, SignalingRole::host, 0).error(),
              SignalingError::invalidRoomID());
    EXPECT_EQ(SignalingEnvelope::seal(payload, sampleSecret(), candidate).error(),
              SignalingError::invalidRoomID());
    // Forty bytes is a possible envelope length, so the room is the input at fault.
    EXPECT_EQ(SignalingEnvelope::open(Bytes(40, 0), sampleSecret(), candidate, 1000, 90).error(),
              SignalingError::invalidRoomID());
  }
}

TEST(SignalingRoom, ProofBuckets) {
  const std::string room = *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID());
  struct Case {
    double now;
    std::int64_t bucket;
  };
  // A bucket is the time divided by 300, rounded down: 599.999 is still in bucket 1, and
  // 1700000123.5 / 300 = 5666667.08 gives 5666667.
  const Case cases[] = {{0, 0}, {299.9, 0}, {300, 1}, {599.999, 1}, {1'700'000'123.5, 5'666'667}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    const auto proof = SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::host, c.now);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->bucket, c.bucket);
    EXPECT_TRUE(isLowercaseSHA256Hex(proof->proof));
  }
  const auto host = *SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::host, 10);
  const auto client = *SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::client, 10);
  EXPECT_NE(host.proof, client.proof);
  // Times 10 and 299.9 share bucket 0 and so the proof; one tenth of a second later the bucket and
  // the proof change.
  EXPECT_EQ(host.proof, SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::host, 299.9)->proof);
  EXPECT_NE(host.proof, SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::host, 300)->proof);
  // -0.5 is included because truncation toward zero would put it in bucket 0 instead of refusing
  // it.
  for (const double now : {-0.5, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(SignalingRoom::urlProof(sampleSecret(), room, SignalingRole::host, now).error(),
              SignalingError::malformedEnvelope());
  }
}

TEST(LowercaseHex, Helpers) {
  // Empty text has no wrong character, so this helper says nothing about length; the isLowercase
  // helpers check that too.
  EXPECT_FALSE(containsNonLowercaseHex(""));
  EXPECT_FALSE(containsNonLowercaseHex("0123456789abcdef"));
  EXPECT_TRUE(containsNonLowercaseHex("A"));
  EXPECT_TRUE(containsNonLowercaseHex("g"));
  // Two bytes of UTF-8 above 0x7F, which are negative where char is signed.
  EXPECT_TRUE(containsNonLowercaseHex("\xc3\xa9"));
  EXPECT_TRUE(isLowercaseDeviceTag(std::string(32, 'a')));
  EXPECT_FALSE(isLowercaseDeviceTag(std::string(33, 'a')));
  // Small bytes keep their leading zero, so the text has two digits per byte.
  EXPECT_EQ(hexString(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
}
