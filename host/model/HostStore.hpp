#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/trust/SecretStore.hpp"
#include "core/trust/TrustedDevice.hpp"

namespace kestrune {

// Everything the host keeps secret across restarts. Each operation may throw
// the vault's errors (ConnectError::storage, JsonError); it checks nothing
// itself: the launch checks what it loads.
struct HostStore {
  static constexpr std::string_view devicesAccount = "host.devices.v1";
  static constexpr std::string_view identityAccount = "host.identity.v1";
  static constexpr std::string_view externalAccount = "host.external.v1";
  static constexpr std::string_view presenceMasterAccount = "host.presence.master.v1";

  std::function<std::vector<core::TrustedDevice>()> loadDevices;
  std::function<void(const std::vector<core::TrustedDevice>&)> saveDevices;
  std::function<std::optional<core::Uuid>()> loadIdentity;
  std::function<void(const core::Uuid&)> saveIdentity;
  std::function<std::optional<core::ConnectionEndpoint>()> loadExternalEndpoint;
  std::function<void(const std::optional<core::ConnectionEndpoint>&)> saveExternalEndpoint;
  std::function<std::optional<core::Bytes>()> loadPresenceMasterSecret;
  std::function<void(const core::Bytes&)> savePresenceMasterSecret;

  // The store over the local vault on this secret store, one item per account.
  static HostStore live(std::shared_ptr<core::SecretStore> secrets);
};

}  // namespace kestrune
