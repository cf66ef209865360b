#pragma once

#include <cstdint>
#include <string>

namespace kestrune::core {

// A STUN server: a host name or dotted IPv4 address, and its UDP port.
struct STUNServer {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const STUNServer&, const STUNServer&) = default;
};

}  // namespace kestrune::core
