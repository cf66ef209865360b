// The login proof against an implementation nobody here wrote: the openssl
// command computes the digest and the HMAC over the proof message built from
// its documented layout, and our proofs must match byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/channel/Authentication.hpp"
#include "core/protocol/ProtocolLabels.hpp"

using namespace kestrune::core;

namespace {

// Each expected value here comes from the openssl command rather than from the code under test.
// SetUp makes a scratch directory, dgst writes its input there and reads the digest back through a
// pipe, and hmac is dgst with a key option added. Each dgst call overwrites the same input.bin, so
// calls must not overlap.
class OpenSSLCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the openssl command is not installed";
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrune-proof-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // Runs `openssl dgst -sha256 -binary <extra>` over `input` and returns its output bytes.
  Bytes dgst(const Bytes& input, const std::string& extra = "") {
    const auto path = directory_ / "input.bin";
    {
      // The inner scope closes the stream, which flushes it, before openssl opens the file.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    const std::string command = "openssl dgst -sha256 -binary " + extra + " " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    Bytes output;
    std::uint8_t buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.insert(output.end(), buffer, buffer + n);
    // pclose yields the command's exit status, so a failing openssl is reported even when it wrote
    // some output.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
  }

  Bytes hmac(const Bytes& key, const Bytes& message) {
    // The key travels as hex because raw key bytes may include zeros or shell characters that a
    // command line cannot carry.
    return dgst(message, "-mac HMAC -macopt hexkey:" + hex(key));
  }

  static std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
      // The high half comes first: 0xA3 gives "a3".
      text.push_back(digits[b >> 4]);
      text.push_back(digits[b & 0x0F]);
    }
    return text;
  }

  // The proof message as the companion app documents it: label, identifier text, digest.
  static Bytes proofMessage(const std::string& identifierText, const Bytes& digest) {
    Bytes message(loginProofLabel.begin(), loginProofLabel.end());
    message.insert(message.end(), identifierText.begin(), identifierText.end());
    message.insert(message.end(), digest.begin(), digest.end());
    return message;
  }

  std::filesystem::path directory_;
};

}  // namespace

TEST_F(OpenSSLCommand, ProofMatchesAnIndependentHMAC) {
  for (int round = 0; round < 4; ++round) {
    const Bytes secret = *Authentication::randomSecret();
    const Bytes challenge = *Authentication::randomSecret();
    const Bytes binding = *Authentication::randomSecret();
    const Uuid credentialID = *Uuid::random();

    Bytes challengeAndBinding = challenge;
    challengeAndBinding.insert(challengeAndBinding.end(), binding.begin(), binding.end());
    const Bytes digest = dgst(challengeAndBinding);
    ASSERT_EQ(digest, Authentication::digest(challenge, binding));

    const Bytes message = proofMessage(credentialID.uuidString(), digest);
    // The identifier text takes 36 bytes and the SHA-256 digest 32, which leaves 17 for the label:
    // 17 + 36 + 32 = 85.
    ASSERT_EQ(message.size(), 85u);
    const Bytes expected = hmac(secret, message);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(Authentication::makeProof(secret, digest, credentialID), expected);
    EXPECT_TRUE(Authentication::verifyProof(secret, digest, credentialID, expected));
  }
}

TEST_F(OpenSSLCommand, ProofOverTheLowerCaseIdentifierDoesNotVerify) {
  const Bytes secret = *Authentication::randomSecret();
  const Bytes digest =
      Authentication::digest(*Authentication::randomSecret(), *Authentication::randomSecret());
  const Uuid credentialID = *Uuid::parse("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  const Bytes lowerCaseProof = hmac(secret, proofMessage("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", digest));
  // An empty result from a failed command would be refused too, so the length check keeps the
  // refusal below from passing for the wrong reason.
  ASSERT_EQ(lowerCaseProof.size(), 32u);
  EXPECT_FALSE(Authentication::verifyProof(secret, digest, credentialID, lowerCaseProof));
  // The same secret and digest with upper-case text verify, so letter case alone explains the
  // refusal.
  EXPECT_TRUE(Authentication::verifyProof(
      secret, digest, credentialID,
      hmac(secret, proofMessage("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", digest))));
}
