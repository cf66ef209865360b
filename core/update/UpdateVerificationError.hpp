#pragma once

#include <string>

namespace kestrune::core {

// The update subsystem's failures. A case has no text of its own: what the
// owner reads depends on where it surfaced, so message() is the text a
// finished download shows.
class UpdateVerificationError {
 public:
  enum class Kind {
    invalidPublicKey,
    invalidManifest,
    invalidSignature,
    invalidDMGDigest,
    oversizedResponse,
    invalidURL,
    networkFailure,
    sessionActive,
    fileSystemFailure,
  };

  constexpr UpdateVerificationError(Kind kind) : kind_(kind) {}  // NOLINT: a case reads as its error

  static constexpr UpdateVerificationError invalidPublicKey() { return Kind::invalidPublicKey; }
  static constexpr UpdateVerificationError invalidManifest() { return Kind::invalidManifest; }
  static constexpr UpdateVerificationError invalidSignature() { return Kind::invalidSignature; }
  static constexpr UpdateVerificationError invalidDMGDigest() { return Kind::invalidDMGDigest; }
  static constexpr UpdateVerificationError oversizedResponse() { return Kind::oversizedResponse; }
  static constexpr UpdateVerificationError invalidURL() { return Kind::invalidURL; }
  static constexpr UpdateVerificationError networkFailure() { return Kind::networkFailure; }
  static constexpr UpdateVerificationError sessionActive() { return Kind::sessionActive; }
  static constexpr UpdateVerificationError fileSystemFailure() { return Kind::fileSystemFailure; }

  constexpr Kind kind() const { return kind_; }
  std::string message() const;

  friend constexpr bool operator==(UpdateVerificationError, UpdateVerificationError) = default;

 private:
  Kind kind_;
};

}  // namespace kestrune::core
