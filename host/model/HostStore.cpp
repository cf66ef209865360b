/*
 * Builds a HostStore whose operations each read or write one account of a LocalVault over the
 * given secret store.
 */
#include "host/model/HostStore.hpp"

#include "core/json/JsonObject.hpp"
#include "core/trust/LocalVault.hpp"

namespace kestrune {

// Every operation copies the vault lambda and with it the shared pointer, so the returned store
// keeps working after the caller lets go of its own.
HostStore HostStore::live(std::shared_ptr<core::SecretStore> secrets) {
  // Each operation keeps the secret store alive; the vault itself is stateless.
  auto vault = [secrets] { return core::LocalVault(*secrets); };
  HostStore store;
  store.loadDevices = [vault]() -> Loaded<std::vector<core::TrustedDevice>> {
    auto devices = vault().read<std::vector<core::TrustedDevice>>(devicesAccount);
    // A failed read is passed on as an error, while a missing entry becomes an empty list, so the
    // caller can tell the two apart.
    if (!devices) return core::Unexpected{devices.error()};
    return std::move(*devices).value_or(std::vector<core::TrustedDevice>{});
  };
  store.saveDevices = [vault](const std::vector<core::TrustedDevice>& devices) {
    vault().save(devices, devicesAccount);
  };
  store.loadIdentity = [vault] { return vault().read<core::Uuid>(identityAccount); };
  // Unlike saveDevices, this returns the outcome of the write to the caller.
  store.saveIdentity = [vault](const core::Uuid& id) { return vault().write(id, identityAccount); };
  store.loadExternalEndpoint = [vault] { return vault().read<core::ConnectionEndpoint>(externalAccount); };
  store.saveExternalEndpoint = [vault](const std::optional<core::ConnectionEndpoint>& endpoint) {
    if (endpoint) {
      vault().save(*endpoint, externalAccount);
    } else {
      // No endpoint means no entry: the old one is removed so that a later load does not bring it
      // back.
      vault().remove(externalAccount);
    }
  };
  store.loadPresenceMasterSecret = [vault] { return vault().read<core::Bytes>(presenceMasterAccount); };
  store.savePresenceMasterSecret = [vault](const core::Bytes& secret) {
    return vault().write(secret, presenceMasterAccount);
  };
  return store;
}

}  // namespace kestrune
