#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/Date.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::core {

// A paired Mac as the owner's devices share it among themselves: where to
// find it, never how to log in (no secret). Identified by `hostID`.
struct SyncedHostStub {
  Uuid hostID;
  std::string hostName;
  std::string lastKnownHost;
  std::uint16_t port = 0;
  std::optional<std::string> signalingURL;
  Date updatedAt;

  static constexpr std::size_t maximumHostNameBytes = 128;

  // A shown name without NUL, a usable address and port, and a signaling
  // server reached only over an encrypted transport.
  bool isValid() const;

  static SyncedHostStub fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const SyncedHostStub&, const SyncedHostStub&) = default;
};

}  // namespace kestrune::core
