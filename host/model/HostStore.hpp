#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/trust/SecretStore.hpp"
#include "core/trust/TrustedDevice.hpp"

namespace kestrune {

// Everything the host keeps secret across restarts. It checks nothing itself:
// the launch checks what it loads. The launch's loads and its first-run saves
// report a failing store or an unreadable item as a ConnectError value, since
// the launch goes on without storage then; saving the devices and the endpoint
// throws the vault's errors (ConnectError::storage, JsonError).
struct HostStore {
  static constexpr std::string_view devicesAccount = "host.devices.v1";
  static constexpr std::string_view identityAccount = "host.identity.v1";
  static constexpr std::string_view externalAccount = "host.external.v1";
  static constexpr std::string_view presenceMasterAccount = "host.presence.master.v1";

  template <class T>
  using Loaded = core::Expected<T, core::ConnectError>;

  // Nothing stored loads as an empty list.
  std::function<Loaded<std::vector<core::TrustedDevice>>()> loadDevices;
  std::function<void(const std::vector<core::TrustedDevice>&)> saveDevices;
  std::function<Loaded<std::optional<core::Uuid>>()> loadIdentity;
  std::function<std::optional<core::ConnectError>(const core::Uuid&)> saveIdentity;
  std::function<Loaded<std::optional<core::ConnectionEndpoint>>()> loadExternalEndpoint;
  std::function<void(const std::optional<core::ConnectionEndpoint>&)> saveExternalEndpoint;
  std::function<Loaded<std::optional<core::Bytes>>()> loadPresenceMasterSecret;
  std::function<std::optional<core::ConnectError>(const core::Bytes&)> savePresenceMasterSecret;

  // The store over the local vault on this secret store, one item per account.
  static HostStore live(std::shared_ptr<core::SecretStore> secrets);
};

}  // namespace kestrune
