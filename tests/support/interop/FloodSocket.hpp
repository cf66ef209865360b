#pragma once

// The socket work the floods share: an address text made into a socket
// address, and a non-blocking TCP connection from a chosen source address.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kestrune::test {

struct FloodAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // An IPv4 or IPv6 address text and a port; false for anything else.
  bool parse(const std::string& text, std::uint16_t port);
};

// A non-blocking connection from `source` (its port picked at connect, so
// thousands of connections from one address do not run out of ports at
// bind) to `target`, under way; -1 with errno set when it could not start.
int connectFrom(const FloodAddress& source, const FloodAddress& target);

}  // namespace kestrune::test
