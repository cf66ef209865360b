#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kestrune::core {

// Failures of the signaling derivations and client, each with the text shown
// to the user. `transport` carries the network's own failure (name lookup,
// TCP, TLS, WebSocket) unchanged, for the caller to tell a refused certificate
// from a dropped connection.
class SignalingError {
 public:
  enum class Kind {
    invalidSecret,
    invalidRoomID,
    invalidURL,
    oversizedPayload,
    malformedEnvelope,
    expiredPayload,
    authenticationFailed,
    timeout,
    disconnected,
    transport,
  };

  static SignalingError invalidSecret() { return SignalingError(Kind::invalidSecret); }
  static SignalingError invalidRoomID() { return SignalingError(Kind::invalidRoomID); }
  static SignalingError invalidURL() { return SignalingError(Kind::invalidURL); }
  static SignalingError oversizedPayload() { return SignalingError(Kind::oversizedPayload); }
  static SignalingError malformedEnvelope() { return SignalingError(Kind::malformedEnvelope); }
  static SignalingError expiredPayload() { return SignalingError(Kind::expiredPayload); }
  static SignalingError authenticationFailed() { return SignalingError(Kind::authenticationFailed); }
  static SignalingError timeout() { return SignalingError(Kind::timeout); }
  static SignalingError disconnected() { return SignalingError(Kind::disconnected); }
  static SignalingError transport(boost::system::error_code code) {
    return SignalingError(Kind::transport, code);
  }

  Kind kind() const { return kind_; }
  // The network failure of a transport error; empty for every other case.
  const boost::system::error_code& code() const { return code_; }

  std::string errorDescription() const;
  std::string message() const { return errorDescription(); }

  friend bool operator==(const SignalingError& a, const SignalingError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  explicit SignalingError(Kind kind, boost::system::error_code code = {}) : kind_(kind), code_(code) {}

  Kind kind_;
  boost::system::error_code code_;
};

}  // namespace kestrune::core
