#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/presence/PresenceDeviceRegistration.hpp"
#include "core/presence/PresenceError.hpp"

namespace kestrune {

// One connection of the host to its presence relay room. Completions and
// onDisconnect may run on any thread; the publisher hops to the main queue.
class PresenceHostTransporting {
 public:
  // Nothing on success.
  using Completion = std::function<void(std::optional<core::PresenceError>)>;

  virtual ~PresenceHostTransporting() = default;

  virtual const std::string& roomID() const = 0;
  virtual bool isConnected() const = 0;
  // Called at most once per established connection when it is lost; never
  // after close() and never for a failed opening.
  virtual void setOnDisconnect(std::function<void()> handler) = 0;

  // Opens (replacing any current connection), then sends the registrations and the record.
  virtual void connect(std::vector<core::PresenceDeviceRegistration> registrations, std::string envelope,
                       std::uint64_t revision, bool hostOnline, Completion completion) = 0;
  virtual void syncDevices(std::vector<core::PresenceDeviceRegistration> registrations,
                           Completion completion) = 0;
  virtual void publish(std::string envelope, std::uint64_t revision, bool hostOnline,
                       Completion completion) = 0;
  // For good; a pending operation fails.
  virtual void close() = 0;
};

}  // namespace kestrune
