/*
 * Exercises the login proof: a digest is made from the challenge and channel binding, and a proof
 * is made from the secret, that digest and the credential identifier. Verification must accept the
 * exact inputs and refuse a change to any of them, as well as secrets, digests or proofs of the
 * wrong length.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/channel/Authentication.hpp"
#include "core/protocol/ProtocolLabels.hpp"

using namespace kestrune::core;

namespace {

// Every field has a fixed default of valid length, so a test can copy the set and alter one field.
struct Inputs {
  Bytes secret = Bytes(32, 0x5C);
  Bytes challenge = Bytes(32, 0xA7);
  Bytes binding = Bytes(32, 0x19);
  Uuid credentialID = *Uuid::parse("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
};

// Recomputes the digest from the inputs on each call, so a changed challenge or binding reaches
// the verification.
bool verifies(const Inputs& in, const Bytes& proof) {
  return Authentication::verifyProof(in.secret, Authentication::digest(in.challenge, in.binding),
                                     in.credentialID, proof);
}

// Counts from the lowest bit of the first byte: bit 10 is byte 1, mask 4. The caller keeps bit
// below eight times the buffer's length.
void flipBit(std::uint8_t* bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

}  // namespace

TEST(Authentication, LabelsAreFixedAsciiOfTheirLengths) {
  EXPECT_EQ(loginProofLabel, "kestrune-proof-v1");
  EXPECT_EQ(channelBindingExporterLabel.size(), 20u);
  for (const auto label : {loginProofLabel, channelBindingExporterLabel}) {
    EXPECT_TRUE(label.ends_with("-v1"));
    for (const char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7F) << label;
  }
}

TEST(Authentication, ProofMessageLayout) {
  const Inputs in;
  const Bytes digest = Authentication::digest(in.challenge, in.binding);
  const Bytes message = Authentication::proofMessage(digest, in.credentialID);
  // 85 is the 17-byte label, the 36 characters of the identifier as uppercase text, and the
  // 32-byte digest, in that order with no separators.
  ASSERT_EQ(message.size(), 85u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 17), loginProofLabel);
  EXPECT_EQ(std::string(message.begin() + 17, message.begin() + 53), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  EXPECT_EQ(Bytes(message.begin() + 53, message.end()), digest);
}

TEST(Authentication, AnySingleBitFlipFailsVerification) {
  const Inputs in;
  const Bytes proof =
      Authentication::makeProof(in.secret, Authentication::digest(in.challenge, in.binding), in.credentialID);
  ASSERT_EQ(proof.size(), 32u);
  // The unchanged inputs must verify first, or the refusals below would prove nothing.
  ASSERT_TRUE(verifies(in, proof));

  for (std::size_t bit = 0; bit < 256; ++bit) {
    Inputs changed = in;
    flipBit(changed.secret.data(), bit);
    EXPECT_FALSE(verifies(changed, proof)) << "secret bit " << bit;
    // Starting again from the good inputs keeps each failure down to one flipped bit.
    changed = in;
    flipBit(changed.challenge.data(), bit);
    EXPECT_FALSE(verifies(changed, proof)) << "challenge bit " << bit;
    changed = in;
    flipBit(changed.binding.data(), bit);
    EXPECT_FALSE(verifies(changed, proof)) << "binding bit " << bit;
    Bytes changedProof = proof;
    flipBit(changedProof.data(), bit);
    EXPECT_FALSE(verifies(in, changedProof)) << "proof bit " << bit;
  }
  // The identifier has 16 bytes, so 128 bits, and gets a loop of its own.
  for (std::size_t bit = 0; bit < 128; ++bit) {
    auto bytes = in.credentialID.bytes();
    flipBit(bytes.data(), bit);
    Inputs changed = in;
    changed.credentialID = Uuid(bytes);
    EXPECT_FALSE(verifies(changed, proof)) << "identifier bit " << bit;
  }
}

TEST(Authentication, LengthsOutsideTheRulesNeverVerify) {
  const Inputs in;
  const Bytes digest = Authentication::digest(in.challenge, in.binding);
  const Bytes proof = Authentication::makeProof(in.secret, digest, in.credentialID);

  // makeProof still returns 32 bytes for a secret of the wrong length. Each proof is made with the
  // same secret it is checked against, so the refusal must come from the length rule and not from
  // a mismatch.
  for (const std::size_t secretLength : {0u, 16u, 31u, 33u}) {
    const Bytes secret(secretLength, 0x5C);
    const Bytes shortKeyProof = Authentication::makeProof(secret, digest, in.credentialID);
    EXPECT_EQ(shortKeyProof.size(), 32u) << secretLength;
    EXPECT_FALSE(Authentication::verifyProof(secret, digest, in.credentialID, shortKeyProof)) << secretLength;
  }
  // The same holds for digests: the proof matches its odd-sized digest, and verification must
  // refuse it anyway.
  for (const std::size_t digestLength : {0u, 31u, 33u}) {
    const Bytes otherDigest(digestLength, 0x01);
    const Bytes otherProof = Authentication::makeProof(in.secret, otherDigest, in.credentialID);
    EXPECT_FALSE(Authentication::verifyProof(in.secret, otherDigest, in.credentialID, otherProof))
        << digestLength;
  }
  EXPECT_FALSE(Authentication::verifyProof(in.secret, digest, in.credentialID, Bytes{}));
  EXPECT_FALSE(
      Authentication::verifyProof(in.secret, digest, in.credentialID, Bytes(proof.begin(), proof.end() - 1)));
  // The first 32 bytes are the correct proof, so comparing only that prefix would wrongly pass.
  Bytes longer = proof;
  longer.push_back(0);
  EXPECT_FALSE(Authentication::verifyProof(in.secret, digest, in.credentialID, longer));
}

TEST(Authentication, RandomSecrets) {
  const auto first = Authentication::randomSecret();
  const auto second = Authentication::randomSecret();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(second->size(), 32u);
  // Two random 32-byte values coincide with a chance of 2^-256, so equality would mean the source
  // repeats itself.
  EXPECT_NE(*first, *second);
}
