/*
 * Exercises the path from payload to JSON text to sealed envelope and back, and the error reported
 * at each point where it can stop. Sealing refuses invalid or oversized payloads. Opening checks
 * its arguments and the envelope's length, then authentication, then the payload's age against the
 * caller's clock. The tests share one fixed time and one sample secret and room, and vary a single
 * input to reach a given error. The last test covers the JSON form by itself, without encryption.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "tests/unit/core/signaling/SignalingTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

// The fraction .25 is exact in binary, so now - 90 and now + 90 are exact too and the age limits
// are tested without rounding.
constexpr double now = 1'700'000'000.25;

// The default seed matches that of sampleSecret(), so room() and sampleSecret() belong together.
std::string room(std::uint8_t seed = 1) {
  return *SignalingRoom::roomID(sampleSecret(seed), sampleHostID(), sampleDeviceID());
}

}  // namespace

TEST(SignalingEnvelope, SealsAndOpensInItsRoom) {
  const auto payload = samplePayload(SignalingRole::client, now);
  const auto sealed = SignalingEnvelope::seal(payload, sampleSecret(), room());
  ASSERT_TRUE(sealed);
  // The envelope adds 28 bytes to the plaintext: a 12-byte nonce in front and a 16-byte Poly1305
  // tag.
  EXPECT_EQ(sealed->size(), payload.toJsonText().size() + 28);
  const auto opened = SignalingEnvelope::open(*sealed, sampleSecret(), room(), now, 90);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, payload);
  // A fresh nonce every time.
  EXPECT_NE(*sealed, *SignalingEnvelope::seal(payload, sampleSecret(), room()));
  // 28 bytes of label and the room's 64 hex characters.
  EXPECT_EQ(SignalingEnvelope::associatedData(room()).size(), 92u);
}

TEST(SignalingEnvelope, TamperingOtherRoomsAndOtherSecretsFailAuthentication) {
  const auto sealed =
      *SignalingEnvelope::seal(samplePayload(SignalingRole::host, now), sampleSecret(), room());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // The lowest and highest bit of each byte are flipped in turn, so the loop passes through
    // nonce, ciphertext and tag. The nonce has no check of its own; changing it makes the tag
    // wrong.
    for (const std::uint8_t bit : {0x01, 0x80}) {
      Bytes flipped = sealed;
      flipped[i] ^= bit;
      ASSERT_EQ(SignalingEnvelope::open(flipped, sampleSecret(), room(), now, 90).error(),
                SignalingError::authenticationFailed())
          << "byte " << i;
    }
  }
  // The other room: same secret, another device's room.
  const std::string otherRoom = *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleHostID());
  // The room is both the key derivation's salt and part of the associated data, so an envelope
  // moved to another room fails even under the same secret.
  EXPECT_EQ(SignalingEnvelope::open(sealed, sampleSecret(), otherRoom, now, 90).error(),
            SignalingError::authenticationFailed());
  EXPECT_EQ(SignalingEnvelope::open(sealed, sampleSecret(2), room(), now, 90).error(),
            SignalingError::authenticationFailed());
  // Still longer than the 28-byte minimum, so the length check passes and the tag is what fails.
  Bytes cut = sealed;
  cut.pop_back();
  EXPECT_EQ(SignalingEnvelope::open(cut, sampleSecret(), room(), now, 90).error(),
            SignalingError::authenticationFailed());
}

TEST(SignalingEnvelope, AgeWindowOnBothSides) {
  struct Case {
    // Seconds added to now for the payload's stamp; a negative offset is a payload from the past.
    double stampOffset;
    bool opens;
  };
  // The window includes its edges: exactly 90 seconds either way opens, while 90.001 seconds old
  // does not. Stamps in the future are limited as well, so a sender with a fast clock is refused
  // at 91 seconds.
  const Case cases[] = {{0, true}, {-90, true}, {90, true}, {-90.001, false}, {91, false}, {-91, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stampOffset);
    const auto sealed = *SignalingEnvelope::seal(samplePayload(SignalingRole::host, now + c.stampOffset),
                                                 sampleSecret(), room());
    const auto opened = SignalingEnvelope::open(sealed, sampleSecret(), room(), now, 90);
    if (c.opens) {
      EXPECT_TRUE(opened);
    } else {
      EXPECT_EQ(opened.error(), SignalingError::expiredPayload());
    }
  }
  const auto sealed =
      *SignalingEnvelope::seal(samplePayload(SignalingRole::host, now), sampleSecret(), room());
  // The envelope is good here and the caller's time or age limit is not. These need a check of
  // their own: comparisons with NaN are false and an infinite age would let any stamp through, so
  // neither can be left to the window test.
  for (const auto& [time, age] : {std::pair{std::nan(""), 90.0}, std::pair{now, 0.0}, std::pair{now, -1.0},
                                  std::pair{now, std::numeric_limits<double>::infinity()}}) {
    EXPECT_EQ(SignalingEnvelope::open(sealed, sampleSecret(), room(), time, age).error(),
              SignalingError::malformedEnvelope());
  }
}

TEST(SignalingEnvelope, EnvelopeLengthBounds) {
  struct Case {
    std::size_t length;
    SignalingError error;
  };
  // 27 bytes cannot hold nonce and tag. 28 bytes is an envelope with an empty plaintext, long
  // enough to reach authentication and fail there. 1536 is the largest length accepted, and 1537
  // is refused for its size before authentication.
  const Case cases[] = {
      {0, SignalingError::malformedEnvelope()},       {1, SignalingError::malformedEnvelope()},
      {27, SignalingError::malformedEnvelope()},      {28, SignalingError::authenticationFailed()},
      {1536, SignalingError::authenticationFailed()}, {1537, SignalingError::oversizedPayload()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(SignalingEnvelope::open(Bytes(c.length, 7), sampleSecret(), room(), now, 90).error(), c.error);
  }
}

TEST(SignalingEnvelope, InvalidPayloadsAreNotSealed) {
  // Starts from a valid payload and applies one change, so each refusal below has a single cause.
  auto with = [](auto change) {
    auto payload = samplePayload(SignalingRole::client, now);
    change(payload);
    return payload;
  };
  using Kind = SignalingCandidate::Kind;
  // The values sit close to the limits: 17 candidates where 16 are allowed, and session nonces of
  // 15 and 17 bytes around the required 16. Infinity and NaN are listed apart from the
  // non-positive timestamps because a plain "greater than zero" test lets infinity pass.
  const SignalingPayload refused[] = {
      with([](auto& p) {
        p.candidates.assign(17, SignalingCandidate{Kind::lan, "10.0.0.1", 1});
      }),
      with([](auto& p) { p.candidates[0].port = 0; }),
      with([](auto& p) { p.candidates[0].host = std::string(254, 'a'); }),
      with([](auto& p) { p.candidates[0].host = "fe80::1%en0"; }),
      with([](auto& p) { p.candidates[0].host = "my_host"; }),
      with([](auto& p) { p.candidates[0].host = "my host"; }),
      with([](auto& p) { p.candidates[0].host = ""; }),
      with([](auto& p) { p.sessionNonce.resize(15); }),
      with([](auto& p) { p.sessionNonce.resize(17); }),
      with([](auto& p) { p.timestamp = 0; }),
      with([](auto& p) { p.timestamp = -5; }),
      with([](auto& p) { p.timestamp = std::numeric_limits<double>::infinity(); }),
      with([](auto& p) { p.timestamp = std::nan(""); }),
      with([](auto& p) { p.version = 3; }),
  };
  for (const auto& payload : refused) {
    EXPECT_EQ(SignalingEnvelope::seal(payload, sampleSecret(), room()).error(),
              SignalingError::malformedEnvelope());
  }
  // Sixteen valid candidates with long names are valid but too large to seal.
  const auto large = with([](auto& p) {
    // The names alone take 16 * 200 = 3200 bytes, while the plaintext may have at most 1536 - 28 =
    // 1508.
    p.candidates.assign(16, SignalingCandidate{Kind::lan, std::string(200, 'h'), 9});
  });
  EXPECT_TRUE(large.isValid());
  EXPECT_EQ(SignalingEnvelope::seal(large, sampleSecret(), room()).error(),
            SignalingError::oversizedPayload());
}

TEST(SignalingPayload, JsonForm) {
  const auto payload = samplePayload(SignalingRole::host, 1700000000.5);
  const std::string text = payload.toJsonText();
  // The writer's exact output matters: fixed key order, no white space and "/" written as "\/".
  // The three 0xFF bytes at the start of the nonce give the four escaped slashes.
  EXPECT_EQ(text,
            R"({"version":2,"role":"host","candidates":[{"kind":"stun","host":"203.1.113.7","port":40000},)"
            R"({"kind":"lan","host":"192.168.1.20","port":52000}],"natBehavior":"endpointIndependent",)"
            R"("sessionNonce":"\/\/\/\/AQIDBAUGBwgJCgsMDQ==","timestamp":1700000000.5})");
  // 1508 is the largest plaintext that fits an envelope: 1536 less the 28 bytes of nonce and tag.
  EXPECT_EQ(SignalingPayload::fromJsonText(text, 1508), payload);

  // Any key order, unknown keys ignored.
  const std::string reordered =
      R"({"timestamp":5,"extra":[1],"sessionNonce":"AAAAAAAAAAAAAAAAAAAAAA==","natBehavior":"symmetric",)"
      R"("candidates":[],"role":"client","version":2})";
  // The whole number 5 is accepted as a timestamp, and the nonce text decodes to sixteen zero
  // bytes, the length isValid() asks for.
  const auto read = SignalingPayload::fromJsonText(reordered, 1508);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->natBehavior, NATMappingBehavior::symmetric);
  EXPECT_TRUE(read->isValid());

  // Unknown words for role, kind and NAT behavior are refused rather than mapped to a default.
  // Port 65536 is one more than 16 bits hold, so it must be caught before narrowing would turn it
  // into 0.
  const std::string refused[] = {
      R"({"version":2,"role":"relay","candidates":[],"natBehavior":"unknown","sessionNonce":"","timestamp":1})",
      R"({"version":2,"role":"host","candidates":[{"kind":"turn","host":"a","port":1}],"natBehavior":"unknown","sessionNonce":"","timestamp":1})",
      R"({"version":2,"role":"host","candidates":[{"kind":"lan","host":"a","port":65536}],"natBehavior":"unknown","sessionNonce":"","timestamp":1})",
      R"({"version":2,"role":"host","candidates":[],"natBehavior":"cone","sessionNonce":"","timestamp":1})",
      R"({"version":2,"role":"host","candidates":[],"natBehavior":"unknown","timestamp":1})",
      R"({"version":2,"role":"host","candidates":{},"natBehavior":"unknown","sessionNonce":"","timestamp":1})",
      R"([1,2])",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(SignalingPayload::fromJsonText(text, 1508)) << text;
  }
}
