#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// A UDP socket toward one port of the router. Owned by one mapping request;
// destroying it closes the socket and no datagram is delivered afterwards.
class GatewayDatagramExchanging {
 public:
  // Sender's dotted-quad address and port, and the datagram, on the main queue.
  using Receive =
      std::function<void(const std::string& address, std::uint16_t port, std::vector<std::uint8_t>)>;
  using Maker = std::function<std::unique_ptr<GatewayDatagramExchanging>()>;

  virtual ~GatewayDatagramExchanging() = default;

  // Opens the socket toward gateway:port; returns this computer's address on
  // the route to the gateway, none when there is no such route.
  virtual std::optional<std::string> open(const std::string& gateway, std::uint16_t port,
                                          Receive onReceive) = 0;
  // Sends without waiting: the datagram leaves from the socket's own thread,
  // before the socket closes, also when it is destroyed right afterwards.
  virtual void send(const std::vector<std::uint8_t>& datagram) = 0;
};

}  // namespace kestrune
