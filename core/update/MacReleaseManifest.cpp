/*
 * Reads a release manifest from untyped JSON text, checks its fields and verifies the signature
 * over a canonical text rebuilt from them. Parsing checks presence and JSON types only, so a
 * parsed manifest may still break the field rules. Verification applies those rules itself before
 * it builds the signed bytes, and a failure at any step gives a plain false or an empty result.
 */
#include "core/update/MacReleaseManifest.hpp"

#include <memory>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/json/JsonObject.hpp"
#include "core/update/ReleaseRules.hpp"
#include "core/update/UpdateLabels.hpp"

namespace kestrune::core {

namespace {

// `out` is written only on success. A missing key and a value of another type fail alike.
bool readString(const nlohmann::json& json, const char* key, std::string& out) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A number written as 1.0 is a floating-point value to the library and is refused, even though it
// is whole.
bool readInteger(const nlohmann::json& json, const char* key, std::int64_t& out) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) return false;
  // The library keeps non-negative integers from parsed text as unsigned, so values above the
  // signed range arrive here intact. 9223372036854775808 is refused instead of turning negative in
  // the cast.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
  } else {
    out = it->get<std::int64_t>();
  }
  return true;
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that byte.
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<MacReleaseManifest> MacReleaseManifest::fromJson(std::string_view body) {
  // Our own reader: the library's would end the text at a NUL byte and take
  // whatever follows it for nothing.
  const auto parsed = parseJsonText(body, maximumJsonBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& json = *parsed;
  MacReleaseManifest m;
  // The first failing key ends the chain, and the partly filled manifest is dropped with it.
  if (!readString(json, "version", m.version) || !readInteger(json, "build", m.build) ||
      !readString(json, "minimumMacOS", m.minimumMacOS) || !readString(json, "publishedAt", m.publishedAt) ||
      !readString(json, "dmgURL", m.dmgURL) || !readString(json, "sha256", m.sha256) ||
      !readInteger(json, "sizeBytes", m.sizeBytes) || !readString(json, "releaseNotesKo", m.releaseNotesKo) ||
      !readString(json, "releaseNotesEn", m.releaseNotesEn) || !readString(json, "signature", m.signature)) {
    return std::nullopt;
  }
  return m;
}

nlohmann::ordered_json MacReleaseManifest::toJson() const {
  // The ordered JSON type keeps the keys in the sequence written here instead of sorting them by
  // name.
  return {{"version", version},
          {"build", build},
          {"minimumMacOS", minimumMacOS},
          {"publishedAt", publishedAt},
          {"dmgURL", dmgURL},
          {"sha256", sha256},
          {"sizeBytes", sizeBytes},
          {"releaseNotesKo", releaseNotesKo},
          {"releaseNotesEn", releaseNotesEn},
          {"signature", signature}};
}

bool MacReleaseManifest::isValid() const {
  // The limits count bytes, not characters: 4096 bytes hold about 1365 Hangul syllables at three
  // UTF-8 bytes each. The signature's own shape is left to the verification.
  return isValidReleaseVersion(version) && build >= 1 && isValidReleaseVersion(minimumMacOS) &&
         !publishedAt.empty() && publishedAt.size() <= 64 && isAllowedUpdateURL(dmgURL) &&
         sha256.size() == 64 && !containsNonHexCharacter(sha256) && sizeBytes >= 1 &&
         sizeBytes <= maximumSizeBytes && releaseNotesKo.size() <= maximumNotesBytes &&
         releaseNotesEn.size() <= maximumNotesBytes;
}

std::optional<Bytes> MacReleaseManifest::canonicalSignedData() const {
  // This order must match `names` below, since both arrays are walked by one index. The digest is
  // lowercased so that either spelling of it yields the same signed bytes.
  const std::string covered[] = {version,
                                 std::to_string(build),
                                 minimumMacOS,
                                 publishedAt,
                                 dmgURL,
                                 lowercased(sha256),
                                 std::to_string(sizeBytes)};
  const char* names[] = {
      "version=", "build=", "minimumMacOS=", "publishedAt=", "dmgURL=", "sha256=", "sizeBytes="};
  std::string text(releaseSignatureHeader);
  for (std::size_t i = 0; i < std::size(covered); ++i) {
    // Each field takes one line, so a break inside a value could pass for the start of another
    // field and give two different manifests the same text.
    if (holdsLineBreakOrNul(covered[i])) return std::nullopt;
    // The break goes before each field, so the text starts with the header, goes on as
    // "\nversion=1.2.0\nbuild=45" and has no break at its end.
    text += '\n';
    text += names[i];
    text += covered[i];
  }
  return Bytes(text.begin(), text.end());
}

bool verifyReleaseSignature(const MacReleaseManifest& manifest, ByteView publicKey) {
  if (publicKey.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  // Checked before the signature, so even a correctly signed manifest fails when a field is out of
  // range.
  if (!manifest.isValid()) return false;
  const auto signedData = manifest.canonicalSignedData();
  if (!signedData) return false;
  const auto signature = base64Decode(manifest.signature);
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named here and the message has to be passed in one
  // call rather than in pieces.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only 1 means a match; zero and negative results both count as failure.
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(), signedData->data(),
                          signedData->size()) == 1;
}

std::optional<Bytes> decodeUpdatePublicKey(std::string_view text) {
  auto key = base64Decode(trimWhitespaceAndNewlines(text));
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

}  // namespace kestrune::core
