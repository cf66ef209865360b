#pragma once

#include <string>

namespace kestrune::core {

// Failures of the presence derivations, sealed record and clients, each with
// the text shown to the user.
class PresenceError {
 public:
  enum class Kind {
    invalidSecret,
    invalidRoomID,
    invalidURL,
    oversizedPayload,
    malformedEnvelope,
    authenticationFailed,
    noMatchingKey,
    expiredSnapshot,
    disconnected,
  };

  constexpr PresenceError(Kind kind) : kind_(kind) {}  // NOLINT: a case reads as its error

  static constexpr PresenceError invalidSecret() { return Kind::invalidSecret; }
  static constexpr PresenceError invalidRoomID() { return Kind::invalidRoomID; }
  static constexpr PresenceError invalidURL() { return Kind::invalidURL; }
  static constexpr PresenceError oversizedPayload() { return Kind::oversizedPayload; }
  static constexpr PresenceError malformedEnvelope() { return Kind::malformedEnvelope; }
  static constexpr PresenceError authenticationFailed() { return Kind::authenticationFailed; }
  static constexpr PresenceError noMatchingKey() { return Kind::noMatchingKey; }
  static constexpr PresenceError expiredSnapshot() { return Kind::expiredSnapshot; }
  static constexpr PresenceError disconnected() { return Kind::disconnected; }

  constexpr Kind kind() const { return kind_; }
  std::string message() const;

  friend constexpr bool operator==(PresenceError, PresenceError) = default;

 private:
  Kind kind_;
};

}  // namespace kestrune::core
