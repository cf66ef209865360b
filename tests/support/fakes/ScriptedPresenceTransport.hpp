#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/reach/PresenceHostTransporting.hpp"

namespace kestrune::test {

// A relay connection whose every operation waits for the test to answer it.
class ScriptedPresenceTransport final : public PresenceHostTransporting {
 public:
  struct Call {
    std::string kind;  // "connect", "sync" or "publish"
    std::vector<core::PresenceDeviceRegistration> registrations;
    std::string envelope;
    std::uint64_t revision = 0;
    bool hostOnline = false;
    Completion completion;
  };

  explicit ScriptedPresenceTransport(std::string room) : room_(std::move(room)) {}

  const std::string& roomID() const override { return room_; }
  bool isConnected() const override { return connected && !closed; }
  void setOnDisconnect(std::function<void()> handler) override { onDisconnect = std::move(handler); }
  void connect(std::vector<core::PresenceDeviceRegistration> registrations, std::string envelope,
               std::uint64_t revision, bool hostOnline, Completion completion) override;
  void syncDevices(std::vector<core::PresenceDeviceRegistration> registrations,
                   Completion completion) override;
  void publish(std::string envelope, std::uint64_t revision, bool hostOnline, Completion completion) override;
  // Fails every unanswered call with disconnected.
  void close() override;

  // Answers the oldest unanswered call; a successful connect connects.
  void answer(std::optional<core::PresenceError> failure = std::nullopt);
  std::size_t pending() const;
  // The relay drops an established connection.
  void drop();

  std::vector<Call> calls;
  std::function<void()> onDisconnect;
  bool connected = false;
  bool closed = false;

 private:
  std::string room_;
};

}  // namespace kestrune::test
