#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The operating system's secure store as the local vault sees it: password
// items keyed by (service, account), each holding opaque bytes that stay on
// this machine and are readable only while the user's store is unlocked.
// Every operation blocks and answers a status; an implementation keeps no copy
// of a value and never falls back to anything readable outside the store.
class SecretStore {
 public:
  using Status = std::int32_t;

  // The statuses whose meanings the vault relies on. They carry the numbers the
  // companion's platform uses for the same conditions, so that a status shown to
  // the owner means the same on every device.
  static constexpr Status success = 0;
  static constexpr Status itemNotFound = -25300;
  static constexpr Status duplicateItem = -25299;
  // No store answers: no session bus, no secret service, no default collection,
  // or the service did not answer within the call's time bound.
  static constexpr Status notAvailable = -25291;
  // The store is locked and opening it would need the user.
  static constexpr Status interactionNotAllowed = -25308;
  // A service or account name the store cannot hold (not UTF-8, or with NUL).
  static constexpr Status invalidParameter = -50;
  // Any other failure of the store or of the conversation with it.
  static constexpr Status internalFailure = -2070;

  struct Copy {
    Status status = success;
    std::optional<Bytes> data;
  };

  virtual ~SecretStore() = default;

  // Replaces the bytes of every item with this key; itemNotFound when none exists.
  virtual Status update(std::string_view service, std::string_view account, ByteView data) = 0;
  // Creates an item with this key.
  virtual Status add(std::string_view service, std::string_view account, ByteView data) = 0;
  // The bytes of the item with this key; itemNotFound when none exists.
  virtual Copy copyData(std::string_view service, std::string_view account) = 0;
  // Deletes every item with this key; itemNotFound when none exists.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace kestrune::core
