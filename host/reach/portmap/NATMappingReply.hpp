#pragma once

#include <array>
#include <cstdint>

namespace kestrune {

// One answer about a router port mapping, in the shape the mapper judges:
// an error code (0 for a granted mapping) and, when granted, what the router
// granted. Ports and the lifetime are in host order.
struct NATMappingReply {
  // The error codes the mapper tells apart; any other value is reported with
  // its number.
  static constexpr int noError = 0;
  static constexpr int timeoutError = -65568;
  static constexpr int noRouterError = -65566;
  static constexpr int mappingDisabledError = -65565;
  static constexpr int mappingUnsupportedError = -65564;
  static constexpr int doubleNATError = -65558;

  static constexpr std::uint8_t tcpProtocol = 0x20;

  int error = noError;
  // The public address, four bytes in network order.
  std::array<std::uint8_t, 4> externalAddress{};
  std::uint8_t protocol = tcpProtocol;
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t lifetimeSeconds = 0;

  static NATMappingReply failure(int code) {
    NATMappingReply reply;
    reply.error = code;
    return reply;
  }

  friend bool operator==(const NATMappingReply&, const NATMappingReply&) = default;
};

}  // namespace kestrune
