/*
 * Forwards each call of the publisher's transport role to a shared presence client, adding no
 * state, locking or thread change of its own. Envelopes, registrations and completions are moved
 * through, so the client's own rules for order and threads apply unaltered.
 */
#pragma once

#include <memory>

#include "core/presence/PresenceHostClient.hpp"
#include "host/reach/PresenceHostTransporting.hpp"

namespace kestrune {

// The publisher's relay connection: ConnectCore's presence host client behind
// the role the publisher drives.
class PresenceHostClientTransport final : public PresenceHostTransporting {
 public:
  // The client must not be null, since each method and the destructor use it unchecked.
  explicit PresenceHostClientTransport(std::shared_ptr<core::PresenceHostClient> client)
      : client_(std::move(client)) {}
  // Closed explicitly because the client is shared: another holder could keep it alive after this
  // object goes. It is closed a second time here if the owner has already called close.
  ~PresenceHostClientTransport() override { client_->close(); }

  // The reference comes straight from the client and is no copy.
  const std::string& roomID() const override { return client_->roomID(); }
  bool isConnected() const override { return client_->isConnected(); }
  void setOnDisconnect(std::function<void()> handler) override {
    client_->setOnDisconnect(std::move(handler));
  }
  void connect(std::vector<core::PresenceDeviceRegistration> registrations, std::string envelope,
               std::uint64_t revision, bool hostOnline, Completion completion) override {
    client_->connect(std::move(registrations), std::move(envelope), revision, hostOnline,
                     std::move(completion));
  }
  void syncDevices(std::vector<core::PresenceDeviceRegistration> registrations,
                   Completion completion) override {
    client_->syncDevices(std::move(registrations), std::move(completion));
  }
  void publish(std::string envelope, std::uint64_t revision, bool hostOnline,
               Completion completion) override {
    client_->publish(std::move(envelope), revision, hostOnline, std::move(completion));
  }
  void close() override { client_->close(); }

 private:
  std::shared_ptr<core::PresenceHostClient> client_;
};

}  // namespace kestrune
