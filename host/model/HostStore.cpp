#include "host/model/HostStore.hpp"

#include "core/json/JsonObject.hpp"
#include "core/trust/LocalVault.hpp"

namespace kestrune {

HostStore HostStore::live(std::shared_ptr<core::SecretStore> secrets) {
  // Each operation keeps the secret store alive; the vault itself is stateless.
  auto vault = [secrets] { return core::LocalVault(*secrets); };
  HostStore store;
  store.loadDevices = [vault] {
    return vault()
        .load<std::vector<core::TrustedDevice>>(devicesAccount)
        .value_or(std::vector<core::TrustedDevice>{});
  };
  store.saveDevices = [vault](const std::vector<core::TrustedDevice>& devices) {
    vault().save(devices, devicesAccount);
  };
  store.loadIdentity = [vault] { return vault().load<core::Uuid>(identityAccount); };
  store.saveIdentity = [vault](const core::Uuid& id) { vault().save(id, identityAccount); };
  store.loadExternalEndpoint = [vault] { return vault().load<core::ConnectionEndpoint>(externalAccount); };
  store.saveExternalEndpoint = [vault](const std::optional<core::ConnectionEndpoint>& endpoint) {
    if (endpoint) {
      vault().save(*endpoint, externalAccount);
    } else {
      vault().remove(externalAccount);
    }
  };
  store.loadPresenceMasterSecret = [vault] { return vault().load<core::Bytes>(presenceMasterAccount); };
  store.savePresenceMasterSecret = [vault](const core::Bytes& secret) {
    vault().save(secret, presenceMasterAccount);
  };
  return store;
}

}  // namespace kestrune
