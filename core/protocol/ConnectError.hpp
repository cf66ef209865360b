#pragma once

#include <cstdint>
#include <string>

namespace kestrune::core {

// The shared failures of the protocol library, each with the text shown to the user.
class ConnectError {
 public:
  enum class Kind { storage, invalidInvite, expiredInvite, invalidMessage, oversizedFrame, randomFailure };

  static ConnectError storage(std::int32_t status) { return ConnectError(Kind::storage, status); }
  static ConnectError invalidInvite() { return ConnectError(Kind::invalidInvite); }
  static ConnectError expiredInvite() { return ConnectError(Kind::expiredInvite); }
  static ConnectError invalidMessage() { return ConnectError(Kind::invalidMessage); }
  static ConnectError oversizedFrame() { return ConnectError(Kind::oversizedFrame); }
  static ConnectError randomFailure() { return ConnectError(Kind::randomFailure); }

  Kind kind() const { return kind_; }
  // The platform status of a storage failure; 0 for every other case.
  std::int32_t status() const { return status_; }

  std::string errorDescription() const;
  std::string message() const { return errorDescription(); }

  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  explicit ConnectError(Kind kind, std::int32_t status = 0) : kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_;
};

}  // namespace kestrune::core
