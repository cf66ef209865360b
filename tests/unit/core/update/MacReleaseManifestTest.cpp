/*
 * Checks how a release manifest is turned into canonical text, signed, verified and read from
 * JSON, along with the rules for version order, update addresses and public keys. Signer makes a
 * throwaway Ed25519 key, and signedBy signs the text from canonicalSignedData, which is the same
 * text that verifyReleaseSignature has to rebuild. Any change to that text therefore breaks
 * existing signatures. Reading JSON does not verify anything: an unsigned manifest parses, and
 * verification is a separate step.
 */
#include "core/update/MacReleaseManifest.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/update/ReleaseRules.hpp"
#include "core/update/UpdateLabels.hpp"

namespace kestrune::core {
namespace {

// An Ed25519 signer made in-process; the openssl command line signs in the interop test.
class Signer {
 public:
  // Each Signer has a fresh random key pair, so two of them never stand for the same publisher.
  // Key generation hands back a raw pointer, which key_ then owns; key_ is given its deleter up
  // front because a unique_ptr with a function pointer as deleter cannot be default-constructed.
  Signer() : key_(nullptr, EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &key);
    key_.reset(key);
  }
  Bytes publicKey() const {
    Bytes raw(32);
    // The length is passed in as the buffer size and comes back as the bytes written; a raw
    // Ed25519 public key has 32.
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    return raw;
  }
  std::string sign(const Bytes& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest argument must be null and the message has to go
    // through the one-shot EVP_DigestSign, not through update calls.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    Bytes signature(64);
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size());
    return base64Encode(signature);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Every field passes the rules, but the signature is left unset; tests that verify must sign it
// first.
MacReleaseManifest baseManifest() {
  MacReleaseManifest m;
  m.version = "1.4.2";
  m.build = 42;
  m.minimumMacOS = "14.0";
  m.publishedAt = "2026-12-01T09:00:00Z";
  m.dmgURL = "https://downloads.example.com/kestrune/KestruneHost-1.4.2.deb";
  m.sha256 = std::string(64, 'a');
  m.sizeBytes = 1234;
  m.releaseNotesKo = "버그 수정";
  m.releaseNotesEn = "Bug fixes";
  return m;
}

// Signs the canonical text and not the JSON. The result is dereferenced unchecked, so the manifest
// must be one that canonicalSignedData accepts.
MacReleaseManifest signedBy(const Signer& signer, MacReleaseManifest m) {
  m.signature = signer.sign(*m.canonicalSignedData());
  return m;
}

TEST(MacReleaseManifestTest, CanonicalTextIsTheHeaderAndSevenLinesWithTheDigestLowerCased) {
  auto m = baseManifest();
  m.sha256 = std::string(64, 'B');
  const auto data = m.canonicalSignedData();
  ASSERT_TRUE(data);
  const std::string expected =
      std::string(releaseSignatureHeader) +
      "\nversion=1.4.2\nbuild=42\nminimumMacOS=14.0\npublishedAt=2026-12-01T09:00:00Z"
      "\ndmgURL=https://downloads.example.com/kestrune/KestruneHost-1.4.2.deb\nsha256=" +
      std::string(64, 'b') + "\nsizeBytes=1234";
  // The comparison covers every byte, including the absence of a line feed after the last line.
  EXPECT_EQ(std::string(data->begin(), data->end()), expected);
  // The expected text is built from the header constant itself and would follow any edit to it;
  // this length check catches at least an edit that changes its size.
  EXPECT_EQ(releaseSignatureHeader.size(), 22u);
}

TEST(MacReleaseManifestTest, SignatureCoversEveryFieldThatDrivesBehaviourButNotTheNotes) {
  Signer signer;
  const auto key = signer.publicKey();
  const auto good = signedBy(signer, baseManifest());
  EXPECT_TRUE(verifyReleaseSignature(good, key));

  // The release notes are outside the signed text, so they can be altered without a new signature
  // and must not be relied on as authenticated.
  auto notes = good;
  notes.releaseNotesKo = "다른 메모";
  notes.releaseNotesEn = "";
  EXPECT_TRUE(verifyReleaseSignature(notes, key));

  // One change for each of the seven signed lines. Each new value still keeps the field rules, so
  // the failure comes from the signature and not from validation.
  const std::vector<std::function<void(MacReleaseManifest&)>> changes = {
      [](auto& m) { m.version = "1.4.3"; },     [](auto& m) { m.build = 43; },
      [](auto& m) { m.minimumMacOS = "15.0"; }, [](auto& m) { m.publishedAt = "2026-12-02"; },
      [](auto& m) { m.dmgURL += "?x=1"; },      [](auto& m) { m.sha256 = std::string(63, 'a') + "b"; },
      [](auto& m) { m.sizeBytes = 1235; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto changed = good;
    changes[i](changed);
    EXPECT_FALSE(verifyReleaseSignature(changed, key)) << "change " << i;
  }
  // Upper-case digits verify against a signature made over the lower-case text.
  auto upper = good;
  upper.sha256 = std::string(64, 'A');
  EXPECT_TRUE(verifyReleaseSignature(upper, key));
}

TEST(MacReleaseManifestTest, WrongKeyAndMalformedSignaturesFail) {
  Signer signer, other;
  const auto good = signedBy(signer, baseManifest());
  EXPECT_FALSE(verifyReleaseSignature(good, other.publicKey()));
  // Keys one byte short or long must give a plain false.
  EXPECT_FALSE(verifyReleaseSignature(good, Bytes(31, 1)));
  EXPECT_FALSE(verifyReleaseSignature(good, Bytes(33, 1)));

  const auto raw = *base64Decode(good.signature);
  // Replaces only the signature text on a good manifest, so nothing else can cause the refusal.
  auto withSignature = [&](std::string text) {
    auto m = good;
    m.signature = std::move(text);
    return verifyReleaseSignature(m, signer.publicKey());
  };
  EXPECT_FALSE(withSignature(base64Encode(ByteView(raw.data(), 63))));
  Bytes longer = raw;
  // The first 64 bytes are still the right signature; the extra byte must lead to refusal, not be
  // cut off.
  longer.push_back(0);
  EXPECT_FALSE(withSignature(base64Encode(longer)));
  // A 64-byte signature takes 88 base64 characters including two "=", so the unpadded form is
  // refused even when its letters happen to match.
  EXPECT_FALSE(withSignature(base64UrlEncodeUnpadded(raw)));
  auto broken = good.signature;
  // Line breaks inside the base64 are not skipped, as some decoders would do.
  broken.insert(40, "\n");
  EXPECT_FALSE(withSignature(broken));
  Bytes flipped = raw;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(withSignature(base64Encode(flipped)));
}

TEST(MacReleaseManifestTest, FieldRulesAreJudgedAtTheirBounds) {
  Signer signer;
  struct Case {
    const char* name;
    std::function<void(MacReleaseManifest&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"build 0", [](auto& m) { m.build = 0; }, false},
      {"build -1", [](auto& m) { m.build = -1; }, false},
      {"size 0", [](auto& m) { m.sizeBytes = 0; }, false},
      {"size at the cap", [](auto& m) { m.sizeBytes = 524'288'000; }, true},
      {"size over the cap", [](auto& m) { m.sizeBytes = 524'288'001; }, false},
      {"empty publishedAt", [](auto& m) { m.publishedAt = ""; }, false},
      {"publishedAt 64 bytes", [](auto& m) { m.publishedAt = std::string(64, 'x'); }, true},
      {"publishedAt 65 bytes", [](auto& m) { m.publishedAt = std::string(65, 'x'); }, false},
      {"notes 4096 bytes", [](auto& m) { m.releaseNotesKo = std::string(4096, 'n'); }, true},
      {"notes 4097 bytes", [](auto& m) { m.releaseNotesEn = std::string(4097, 'n'); }, false},
      {"digest 63", [](auto& m) { m.sha256 = std::string(63, 'a'); }, false},
      {"digest 65", [](auto& m) { m.sha256 = std::string(65, 'a'); }, false},
      {"digest with g", [](auto& m) { m.sha256 = std::string(63, 'a') + "g"; }, false},
      {"digest with space", [](auto& m) { m.sha256 = std::string(63, 'a') + " "; }, false},
      {"line feed in publishedAt", [](auto& m) { m.publishedAt = "2026\n12"; }, false},
      {"carriage return in publishedAt", [](auto& m) { m.publishedAt = "2026\r12"; }, false},
      {"NUL in publishedAt",
       [](auto& m) {
         // The literal is split because "\012" would be read as a single octal escape. The length
         // of 7 counts four digits, the NUL and two digits.
         m.publishedAt = std::string(
             "2026\0"
             "12",
             7);
       },
       false},
      {"http installer", [](auto& m) { m.dmgURL = "http://downloads.example.com/k.deb"; }, false},
      {"installer with user", [](auto& m) { m.dmgURL = "https://me@downloads.example.com/k.deb"; }, false},
      {"installer with fragment", [](auto& m) { m.dmgURL = "https://downloads.example.com/k.deb#x"; }, false},
      {"installer 513 bytes", [](auto& m) { m.dmgURL = "https://a.example.com/" + std::string(491, 'p'); },
       false},
      {"installer 512 bytes", [](auto& m) { m.dmgURL = "https://a.example.com/" + std::string(490, 'p'); },
       true},
      {"port and query", [](auto& m) { m.dmgURL = "https://a.example.com:8443/k.deb?sig=1"; }, true},
      {"version with v", [](auto& m) { m.version = "v1.4"; }, false},
      {"version five groups", [](auto& m) { m.version = "1.2.3.4.5"; }, false},
  };
  for (const auto& c : cases) {
    auto m = baseManifest();
    c.change(m);
    const auto data = m.canonicalSignedData();
    // Where canonical text exists the manifest is properly signed, so a refusal comes from the
    // field rules. Where it does not, the signature stays unset and verification has to fail
    // anyway.
    if (data) m.signature = signer.sign(*data);
    EXPECT_EQ(verifyReleaseSignature(m, signer.publicKey()), c.valid) << c.name;
  }
}

TEST(MacReleaseManifestTest, JsonNeedsEveryKeyWithItsTypeAndIgnoresUnknownKeys) {
  const auto good = baseManifest().toJson();
  EXPECT_EQ(MacReleaseManifest::fromJson(good.dump()), baseManifest());
  auto extra = good;
  extra["channel"] = "beta";
  EXPECT_TRUE(MacReleaseManifest::fromJson(extra.dump()));
  // A null is refused just like a missing key; the empty signature of baseManifest is accepted
  // because the key is there with the right type.
  for (const auto& key : {"version", "build", "sha256", "sizeBytes", "releaseNotesEn", "signature"}) {
    auto missing = good;
    missing.erase(key);
    EXPECT_FALSE(MacReleaseManifest::fromJson(missing.dump())) << key;
    auto null = good;
    null[key] = nullptr;
    EXPECT_FALSE(MacReleaseManifest::fromJson(null.dump())) << key;
  }
  auto wrongType = good;
  // Digits in a string are not converted to a number.
  wrongType["build"] = "42";
  EXPECT_FALSE(MacReleaseManifest::fromJson(wrongType.dump()));
  EXPECT_FALSE(MacReleaseManifest::fromJson("{\"version\":"));
  EXPECT_FALSE(MacReleaseManifest::fromJson("[]"));
  // The text ends where it ends, not at a NUL byte inside it.
  EXPECT_FALSE(MacReleaseManifest::fromJson(good.dump() + std::string("\0{\"build\":1}", 12)));
  EXPECT_FALSE(MacReleaseManifest::fromJson(good.dump() + std::string(1, '\0')));
}

TEST(ReleaseRulesTest, ReleaseOrderComparesGroupsThenBuild) {
  // Groups compare as numbers, so 10 beats 9 although "1.10" sorts before "1.9" as text. The build
  // number matters only when the versions are equal.
  EXPECT_TRUE(isNewerRelease("1.10", 1, "1.9", 99));
  // Missing groups count as zero, which makes 1.2 and 1.2.0 equal and leaves the decision to the
  // build.
  EXPECT_FALSE(isNewerRelease("1.2", 5, "1.2.0", 5));
  EXPECT_TRUE(isNewerRelease("1.2", 6, "1.2.0", 5));
  // A group that is not purely a number is dropped, so "2.0-beta" becomes just 2 and equals 2.0;
  // build 1 then loses to build 7.
  EXPECT_FALSE(isNewerRelease("2.0", 1, "2.0-beta", 7));
  EXPECT_FALSE(isNewerRelease("1.1", 99, "1.2", 1));
  EXPECT_EQ(releaseVersionComponents("1.2.3-beta"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(releaseVersionComponents("2..5"), (std::vector<std::int64_t>{2, 5}));
}

TEST(ReleaseRulesTest, UpdateAddressRule) {
  // White space around the address is ignored, and below the scheme is matched without regard to
  // case.
  EXPECT_TRUE(isAllowedUpdateURL("  https://updates.example.com/m.json \n"));
  EXPECT_TRUE(isAllowedUpdateURL("HTTPS://127.0.0.1:8443/m.json?x=1"));
  EXPECT_FALSE(isAllowedUpdateURL("https://updates.example.com/m.json#top"));
  // Even an empty user part before the "@" is refused.
  EXPECT_FALSE(isAllowedUpdateURL("https://@updates.example.com/"));
  EXPECT_FALSE(isAllowedUpdateURL("https://u:p@updates.example.com/"));
  EXPECT_FALSE(isAllowedUpdateURL("http://updates.example.com/"));
  EXPECT_FALSE(isAllowedUpdateURL("https:///path"));
  EXPECT_FALSE(isAllowedUpdateURL("https://bad_host!/"));
  EXPECT_FALSE(isAllowedUpdateURL(""));
}

TEST(ReleaseRulesTest, PublicKeyTextIsTrimmedAndMustBe32Bytes) {
  const Bytes key(32, 7);
  EXPECT_EQ(decodeUpdatePublicKey("  " + base64Encode(key) + "\n"), key);
  EXPECT_FALSE(decodeUpdatePublicKey(base64Encode(Bytes(31, 7))));
  EXPECT_FALSE(decodeUpdatePublicKey(base64Encode(Bytes(33, 7))));
  EXPECT_FALSE(decodeUpdatePublicKey(""));
}

}  // namespace
}  // namespace kestrune::core
