#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/EnumWire.hpp"

namespace kestrune::core {

// One address at which a side may receive UDP datagrams.
struct SignalingCandidate {
  // stun: the public address STUN reported; upnp: mapped on the router; lan: a local network.
  enum class Kind { stun, upnp, lan };

  Kind kind = Kind::lan;
  std::string host;
  std::uint16_t port = 0;

  // Port not 0 and a host of 1 to 253 bytes of ASCII letters, digits, ".", "-"
  // and ":" only; the kind plays no part.
  bool isValid() const;

  friend bool operator==(const SignalingCandidate&, const SignalingCandidate&) = default;
};

template <>
struct EnumWire<SignalingCandidate::Kind> {
  static constexpr std::array<std::string_view, 3> names = {"stun", "upnp", "lan"};
};

}  // namespace kestrune::core
