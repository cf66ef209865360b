#pragma once

#include <cstdint>
#include <string>

namespace kestrune::core {

// Failures of the AAC-ELD encoder and decoder, each with the text shown to the user.
class AudioCodecError {
 public:
  enum class Kind { converterCreationFailed, propertySetupFailed, invalidBitrate };

  static AudioCodecError converterCreationFailed(std::int32_t status) {
    return AudioCodecError(Kind::converterCreationFailed, status);
  }
  static AudioCodecError propertySetupFailed(std::int32_t status) {
    return AudioCodecError(Kind::propertySetupFailed, status);
  }
  static AudioCodecError invalidBitrate() { return AudioCodecError(Kind::invalidBitrate, 0); }

  Kind kind() const { return kind_; }
  // The library status of a creation or setup failure; 0 for invalidBitrate.
  std::int32_t status() const { return status_; }

  std::string errorDescription() const;
  std::string message() const { return errorDescription(); }

  friend bool operator==(const AudioCodecError&, const AudioCodecError&) = default;

 private:
  AudioCodecError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_;
};

}  // namespace kestrune::core
