#pragma once

#include <chrono>
#include <memory>

#include "core/trust/SecretStore.hpp"

namespace kestrune {

// The secret store on the desktop's Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC ...) through libsecret. Items live in the user's default
// collection, so they stay on this machine, persist across runs and are
// readable only while that collection is unlocked. The store never shows an
// unlock prompt: a locked collection answers interactionNotAllowed at once.
// Without a reachable service every call answers notAvailable; there is no
// fallback of any kind.
//
// Every call blocks its caller (the main thread) for at most `callTimeout`:
// it runs the D-Bus conversation on a private main context of its own, never
// on the application's event loop. Use from one thread only.
class SecretServiceStore final : public core::SecretStore {
 public:
  static constexpr std::chrono::milliseconds defaultCallTimeout{3000};

  explicit SecretServiceStore(std::chrono::milliseconds callTimeout = defaultCallTimeout);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Status update(std::string_view service, std::string_view account, core::ByteView data) override;
  Status add(std::string_view service, std::string_view account, core::ByteView data) override;
  Copy copyData(std::string_view service, std::string_view account) override;
  Status remove(std::string_view service, std::string_view account) override;

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace kestrune
