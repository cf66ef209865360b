#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/TransportChannel.hpp"

namespace kestrune {

// One accepted connection, wrapped in a channel that is not started yet.
struct IncomingConnection {
  std::shared_ptr<core::TransportChannel> channel;
  std::string remoteHost;
};

// A TCP listener as the trusted listener drives it: built unstarted, started
// once, cancelled once. States and connections arrive on the main thread
// through the handlers, which the owner may replace or clear at any time.
class NetworkListener {
 public:
  enum class State { setup, waiting, ready, failed, cancelled };

  virtual ~NetworkListener() = default;

  std::function<void(State)> stateHandler;
  std::function<void(IncomingConnection)> connectionHandler;

  virtual void start() = 0;
  // Stops accepting and frees the port; reports cancelled once that is done.
  virtual void cancel() = 0;
  // The port the listener is bound to, once it is.
  virtual std::optional<std::uint16_t> port() const = 0;
};

}  // namespace kestrune
