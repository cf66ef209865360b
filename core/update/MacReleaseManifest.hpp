#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// A published release: what it is, where its installer lies, the installer's
// digest and size, and the signer's Ed25519 signature over everything that
// drives behaviour (the release notes are not covered). Trusted only as a
// whole: a manifest that breaks any field rule fails verification.
struct MacReleaseManifest {
  // The largest installer a manifest may announce (500 MiB).
  static constexpr std::int64_t maximumSizeBytes = 500LL * 1024 * 1024;
  static constexpr std::size_t maximumNotesBytes = 4096;
  // The largest manifest text read.
  static constexpr std::size_t maximumJsonBytes = 65'536;

  std::string version;
  std::int64_t build = 0;
  std::string minimumMacOS;
  std::string publishedAt;
  std::string dmgURL;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  std::string releaseNotesKo;
  std::string releaseNotesEn;
  std::string signature;

  friend bool operator==(const MacReleaseManifest&, const MacReleaseManifest&) = default;

  // Every key is required with its JSON type; unknown keys are ignored.
  static std::optional<MacReleaseManifest> fromJson(std::string_view body);
  nlohmann::ordered_json toJson() const;

  bool isValid() const;
  // The bytes the signature covers, or none when a covered field holds a line
  // feed, a carriage return or a NUL.
  std::optional<Bytes> canonicalSignedData() const;
};

// Key shape, field rules, canonical text, strict Base64 of exactly 64 bytes
// and the Ed25519 check.
bool verifyReleaseSignature(const MacReleaseManifest& manifest, ByteView publicKey);

// The configured signer key: standard Base64 of 32 raw bytes, trimmed first;
// anything else is no key.
std::optional<Bytes> decodeUpdatePublicKey(std::string_view text);

}  // namespace kestrune::core
